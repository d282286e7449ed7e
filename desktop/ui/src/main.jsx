import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import './styles.css';

// No StrictMode: it runs every effect twice, and each effect here is a command call.
createRoot(document.getElementById('root')).render(<App />);
