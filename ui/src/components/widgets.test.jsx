import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { GameCover } from './GameCover.jsx';
import { kindIcon } from './kindIcon.jsx';
import { ToggleSwitch } from './ToggleSwitch.jsx';

describe('GameCover', () => {
  it.each([
    ['a known app id', { name: 'Renamed', steamAppId: '1145360' }, false, 'IMG', 'game-cover', '/covers/1145360.jpg', 'Renamed cover art'],
    ['a known app id, small', { name: 'Renamed', steamAppId: '1145360' }, true, 'IMG', 'game-icon', '/covers/1145360.jpg', ''],
    ['a known name without app id', { name: 'Hades', steamAppId: null }, false, 'DIV', 'game-cover placeholder', null, null],
    ['an unknown app id, small', { name: 'X', steamAppId: '42' }, true, 'DIV', 'game-icon placeholder', null, null],
  ])('%s', (_, game, small, tag, className, src, alt) => {
    const { container } = render(<GameCover game={game} small={small} />);
    const el = container.firstChild;
    expect(el.tagName).toBe(tag);
    expect(el.className).toBe(className);
    expect(el.getAttribute('src')).toBe(src);
    expect(el.getAttribute('alt')).toBe(alt);
    if (tag === 'DIV') expect(el.querySelector('svg').getAttribute('width')).toBe(small ? '16' : '42');
  });
});

describe('ToggleSwitch', () => {
  it.each([
    [true, 'toggle on', 'true', false],
    [false, 'toggle', 'false', true],
  ])('on=%s', (on, className, checked, sent) => {
    const onChange = vi.fn();
    render(<ToggleSwitch on={on} onChange={onChange} label="Launch at startup" />);
    const button = screen.getByRole('switch', { name: 'Launch at startup' });
    expect(button.className).toBe(className);
    expect(button.getAttribute('aria-checked')).toBe(checked);
    expect(button.children).toHaveLength(1);
    fireEvent.click(button);
    expect(onChange).toHaveBeenCalledWith(sent);
    expect(button.className).toBe(className); // the caller's reply changes it, not the click
  });
});

describe('kindIcon', () => {
  it.each([
    ['panic', 'lucide-zap'],
    ['safety', 'lucide-shield-check'],
    ['manual', 'lucide-save'],
    ['automatic', 'lucide-history'],
    ['other', 'lucide-history'],
  ])('%s draws %s at 15 px', (kind, iconClass) => {
    const { container } = render(kindIcon({ kind }));
    const svg = container.querySelector('svg');
    expect(svg.getAttribute('class')).toContain(iconClass);
    expect(svg.getAttribute('width')).toBe('15');
  });
});
