import { History, Save, ShieldCheck, Zap } from 'lucide-react';
import { kindKey } from '../lib/games.js';

const ICONS = { panic: Zap, safety: ShieldCheck, manual: Save, automatic: History };

// The icon of a snapshot's kind; unknown kinds are drawn as automatic.
export function kindIcon(snapshot, size = 15) {
  const Icon = ICONS[kindKey(snapshot)];
  return <Icon size={size} aria-hidden="true" />;
}
