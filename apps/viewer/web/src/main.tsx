import { createRoot } from 'react-dom/client';

const root = document.getElementById('root');
if (!root) throw new Error('falta #root en index.html');
createRoot(root).render(<div style={{ color: '#e7e9ee', background: '#0a0b0d', height: '100vh' }}>Vostel</div>);
