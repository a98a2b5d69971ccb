import { createRoot } from 'react-dom/client';

function App() {
  return <main>Kestrove</main>;
}

createRoot(document.getElementById('root')).render(<App />);
