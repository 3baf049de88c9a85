import { createRoot } from 'react-dom/client';
import { App } from './App';
import { ScreenWindow } from './views/ScreenWindow';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('falta #root en index.html');
const q = new URLSearchParams(window.location.search);
const equipo = q.get('equipo');
const monitor = q.get('monitor');
// An empty monitor id is an id like any other: only a missing one makes the main page.
createRoot(root).render(equipo && monitor !== null ? <ScreenWindow equipo={equipo} monitor={monitor} /> : <App />);
