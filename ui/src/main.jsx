import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import App from './App.jsx';
import './styles/theme.css';
import { isDesktop } from './api/mode.js';
import { initDemoStore } from './api/demoStore.js';
import { initAnalytics } from './analytics/index.js';

// The demonstration's store is set up before the first screen is drawn.
if (!isDesktop) initDemoStore();
initAnalytics();

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
