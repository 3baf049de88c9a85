import { createRoot } from 'react-dom/client';
import { App } from './App';
import { ScreenWindow } from './views/ScreenWindow';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('falta #root en index.html');
const q = new URLSearchParams(window.location.search);
const equipo = q.get('equipo');
const monitor = q.get('monitor');
createRoot(root).render(equipo && monitor ? <ScreenWindow equipo={equipo} monitor={monitor} /> : <App />);
