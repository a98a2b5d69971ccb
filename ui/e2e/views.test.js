// Walks every view of the browser demonstration in headless Chromium, uses
// the filters and the search, saves full-page screenshots for review under
// test-results/, and samples the drawn colours against the theme.
import { readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { expect, test } from 'vitest';
import { DIST, RESULTS, useBrowser } from './browser.js';

const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

const WIDE = { width: 1440, height: 960 };
const NARROW = { width: 600, height: 900 };

const browser = useBrowser({ profilePrefix: 'kestrove-e2e-views-', viewport: WIDE, screenshots: true });
const openDemo = () => browser.openDemo(WIDE);

// The whole page at this width: the window is made as tall as the content,
// so that the fixed sidebar and status bar stand where they belong.
async function fullPageShot(page, name, size) {
  await page.setViewportSize(size);
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  await page.evaluate(() => document.fonts.ready);
  const png = await page.screenshot({ path: join(RESULTS, `${name}-${size.width}.png`), animations: 'disabled' });
  await page.setViewportSize(size);
  return png;
}

const heading = (page) => page.locator('.page-heading h1');
const nav = (page, name) => page.getByRole('navigation', { name: 'Main navigation' }).getByRole('button', { name });

test('every view, filter and search of the demonstration', async () => {
  const { page, problems } = await openDemo();

  // Library: tabs, layout and search.
  await expect(heading(page).textContent()).resolves.toMatch(/^Your games\. /);
  const cards = page.locator('.game-card');
  const total = await cards.count();
  expect(total).toBe(6);
  await fullPageShot(page, 'library', WIDE);
  await page.locator('.section-tabs button', { hasText: 'Paused' }).click();
  const paused = await cards.count();
  expect(paused).toBeGreaterThan(0);
  expect(await page.locator('.game-card.paused').count()).toBe(paused);
  await page.locator('.section-tabs button', { hasText: 'Watching' }).click();
  expect(await cards.count()).toBe(total - paused);
  expect(await page.locator('.game-card.paused').count()).toBe(0);
  await page.locator('.section-tabs button', { hasText: 'All games' }).click();
  await page.getByRole('button', { name: 'List view' }).click();
  expect(await page.locator('.game-grid.list-view').count()).toBe(1);
  await fullPageShot(page, 'library-list', WIDE);
  await page.getByRole('button', { name: 'Grid view' }).click();
  const search = page.getByRole('searchbox', { name: 'Search games and snapshots' });
  await search.fill('elden');
  expect(await page.locator('.cover-title').allTextContents()).toEqual(['Elden Ring']);
  await search.fill('no such game');
  await page.getByText('No games found').waitFor();

  // All snapshots: chips, search and the inspector.
  await nav(page, 'All snapshots').click();
  await expect(heading(page).textContent()).resolves.toBe('All snapshots');
  expect(await search.inputValue()).toBe('');
  const nodes = page.locator('.timeline-node');
  // A long history: the rows near the window are drawn, each with its place.
  expect(Number(await page.locator('.timeline-row').first().getAttribute('aria-setsize'))).toBeGreaterThan(20);
  expect(await nodes.count()).toBeGreaterThan(5);
  await page.locator('.filter-chips button', { hasText: 'Manual' }).click();
  const manual = await nodes.evaluateAll((els) => els.map((el) => el.className));
  expect(manual.length).toBeGreaterThan(0);
  expect(new Set(manual)).toEqual(new Set(['timeline-node manual']));
  await page.locator('.filter-chips button', { hasText: 'Panic saves' }).click();
  expect(new Set(await nodes.evaluateAll((els) => els.map((el) => el.className)))).toEqual(new Set(['timeline-node panic']));
  await page.locator('.filter-chips button', { hasText: 'All snapshots' }).click();
  await search.fill('Hades');
  const hadesOnly = await page.locator('.timeline-meta').allTextContents();
  expect(hadesOnly.length).toBeGreaterThan(0);
  expect(hadesOnly.every((text) => text.startsWith('Hades · '))).toBe(true);
  await search.fill('');
  await page.locator('.timeline-card').first().click();
  await page.locator('.snapshot-inspector').waitFor();
  expect(await page.locator('.history-layout.with-detail').count()).toBe(1);
  await fullPageShot(page, 'timeline', WIDE);

  // One game's history from the sidebar.
  const firstGame = page.getByRole('navigation', { name: 'Monitored games' }).getByRole('button').first();
  const gameName = (await firstGame.textContent()).trim();
  await firstGame.click();
  await expect(heading(page).textContent()).resolves.toBe(gameName);
  await page.locator('.game-detail-bar').waitFor();
  expect(await page.getByRole('button', { name: 'Export game history' }).count()).toBe(1);
  expect(await page.locator('.snapshot-inspector').count()).toBe(0);
  await fullPageShot(page, 'game-timeline', WIDE);

  // Saved checkpoints: only favourite or protected snapshots.
  await nav(page, 'Saved checkpoints').click();
  await expect(heading(page).textContent()).resolves.toBe('Saved checkpoints');
  const marked = await page.locator('.timeline-card-top').evaluateAll((els) => els.map((el) => el.querySelectorAll('svg').length));
  expect(marked.length).toBeGreaterThan(0);
  expect(marked.every((n) => n > 0)).toBe(true);
  await fullPageShot(page, 'favorites', WIDE);

  // Storage.
  await nav(page, 'Storage & integrity').click();
  await expect(heading(page).textContent()).resolves.toBe('Storage & integrity');
  expect(await page.locator('.storage-legend > span').count()).toBe(total);
  await fullPageShot(page, 'storage', WIDE);

  // Settings, every section.
  await page.locator('.sidebar-settings').click();
  await expect(heading(page).textContent()).resolves.toBe('Settings');
  for (const section of ['Storage', 'Snapshots', 'Hotkeys', 'Advanced', 'General']) {
    await page.locator('.settings-nav button', { hasText: section }).click();
    await expect(page.locator('.settings-panel h2').textContent()).resolves.toBe(section);
  }
  await fullPageShot(page, 'settings', WIDE);

  // The narrow layout: icon-only sidebar.
  await page.setViewportSize(NARROW);
  expect(await page.locator('.sidebar').evaluate((el) => el.getBoundingClientRect().width)).toBe(65);
  await fullPageShot(page, 'settings', NARROW);
  await nav(page, 'Game library').click();
  await fullPageShot(page, 'library', NARROW);
  await nav(page, 'All snapshots').click();
  await page.locator('.timeline-card').first().click();
  await fullPageShot(page, 'timeline', NARROW);

  expect(problems).toEqual([]);
  await page.close();
});

// The colour of the screenshot `png` at the point [x, y], as #rrggbb.
async function colourAt(page, png, point) {
  return page.evaluate(
    async ({ data, at: [x, y] }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const g = new OffscreenCanvas(image.width, image.height).getContext('2d');
      g.drawImage(image, 0, 0);
      return `#${[...g.getImageData(x, y, 1, 1).data.slice(0, 3)].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
    },
    { data: png.toString('base64'), at: point },
  );
}

test('beside the snapshot details the rows out of sight are not in the page, and the keyboard still reaches them', async () => {
  const { page, problems } = await openDemo();
  await nav(page, 'All snapshots').click();
  await page.locator('.timeline-card').first().click();
  await page.locator('.snapshot-inspector').waitFor();
  const rows = page.locator('.timeline-row');
  const total = Number(await rows.first().getAttribute('aria-setsize'));
  expect(total).toBeGreaterThan(100);
  expect(await rows.count()).toBeLessThan(total);

  // A card in sight under no header, focused from the keyboard: its focus
  // ring is drawn whole, above the card too.
  const plain = await rows.evaluateAll((all) => all.findIndex((row, n) => n > 0 && row.children.length === 1));
  await rows.nth(plain - 1).locator('.compare-checkbox').focus();
  await page.keyboard.press('Tab');
  const card = rows.nth(plain).locator('.timeline-card');
  await expect.poll(() => card.evaluate((el) => el === document.activeElement && el.matches(':focus-visible'))).toBe(true);
  const box = await card.boundingBox();
  const png = await page.screenshot({ animations: 'disabled' });
  const accent = await page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim());
  // The ring is 2 px wide, 4 px off the card.
  expect(await colourAt(page, png, [Math.round(box.x + box.width / 2), Math.floor(box.y) - 5])).toBe(accent);

  // The last card, scrolled to and focused, is drawn.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  const last = page.locator(`.timeline-row[aria-posinset="${total}"] .timeline-card`);
  await last.focus();
  expect(await last.evaluate((el) => el === document.activeElement && el.getBoundingClientRect().height > 0)).toBe(true);
  expect(problems).toEqual([]);
  await page.close();
});

test('the drawn surface, text and accent colours are the theme variables', async () => {
  const { page, problems } = await openDemo();
  const theme = await page.evaluate(() => {
    const root = getComputedStyle(document.documentElement);
    const button = document.querySelector('.page-heading .button.primary').getBoundingClientRect();
    const title = document.querySelector('.page-heading h1').firstChild;
    const range = document.createRange();
    range.selectNodeContents(title);
    const text = range.getBoundingClientRect();
    const main = document.querySelector('main').getBoundingClientRect();
    return {
      bg: root.getPropertyValue('--bg').trim(),
      accent: root.getPropertyValue('--accent').trim(),
      rootText: root.color,
      titleText: getComputedStyle(document.querySelector('.page-heading h1')).color,
      surfacePoint: [main.left + 12, main.top + 8],
      accentPoint: [button.left + 4, button.top + button.height / 2],
      titleBox: [text.left, text.top, text.width, text.height],
    };
  });
  expect(theme.bg).toBe('#111312');
  expect(theme.accent).toBe('#c0e994');
  expect(theme.rootText).toBe('rgb(222, 223, 218)');

  const png = await page.screenshot({ animations: 'disabled' });
  const sample = await page.evaluate(
    async ({ data, points, box }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = new OffscreenCanvas(image.width, image.height);
      const g = canvas.getContext('2d');
      g.drawImage(image, 0, 0);
      const hex = ([r, gr, b]) => `#${[r, gr, b].map((v) => v.toString(16).padStart(2, '0')).join('')}`;
      const at = ([x, y]) => hex(g.getImageData(Math.round(x), Math.round(y), 1, 1).data);
      // The fully covered pixels of the title's glyphs are the brightest ones.
      const pixels = g.getImageData(Math.round(box[0]), Math.round(box[1]), Math.round(box[2]), Math.round(box[3])).data;
      let brightest = [0, 0, 0];
      for (let i = 0; i < pixels.length; i += 4) {
        const p = [pixels[i], pixels[i + 1], pixels[i + 2]];
        if (p[0] + p[1] + p[2] > brightest[0] + brightest[1] + brightest[2]) brightest = p;
      }
      return { surface: at(points[0]), accent: at(points[1]), title: hex(brightest) };
    },
    { data: png.toString('base64'), points: [theme.surfacePoint, theme.accentPoint], box: theme.titleBox },
  );
  expect(sample.surface).toBe(theme.bg);
  expect(sample.accent).toBe(theme.accent);
  const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const expected = theme.titleText.match(/\d+/g).map(Number);
  rgb(sample.title).forEach((value, i) => expect(Math.abs(value - expected[i])).toBeLessThanOrEqual(2));
  expect(problems).toEqual([]);
  await page.close();
});

test('kind icons, icon buttons and blurs are drawn at their theme sizes', async () => {
  const { page, problems } = await openDemo();
  // Every shown element of the selector: its drawn size, or one computed property.
  const drawn = (selector, property) =>
    page.locator(selector).evaluateAll((els, prop) => [...new Set(els
      .filter((el) => el.getClientRects().length > 0)
      .map((el) => {
        if (prop) return getComputedStyle(el).getPropertyValue(prop);
        const box = el.getBoundingClientRect();
        return `${box.width}x${box.height}`;
      }))], property);
  await page.getByRole('button', { name: 'Add monitored game' }).click();
  await page.waitForTimeout(400);
  const addDialog = [
    ['.modal-top .icon-button', null, ['30x30']],
    ['.modal-backdrop', 'backdrop-filter', ['blur(7px)']],
  ];
  for (const [selector, property, expected] of addDialog) {
    expect({ selector, drawn: await drawn(selector, property) }).toEqual({ selector, drawn: expected });
  }
  await page.keyboard.press('Escape');
  await nav(page, 'All snapshots').click();
  await page.locator('.timeline-card').first().click();
  await page.getByRole('navigation', { name: 'Monitored games' }).getByRole('button').first().click();
  await page.locator('.timeline-card').first().click();
  const rows = [
    ['.timeline-node svg', null, ['15x15']],
    ['.snapshot-type svg', null, ['15x15']],
    ['.icon-button', null, ['30x30']],
    ['.icon-button.bordered', null, ['30x30']],
    ['kbd', 'font-size', ['10px']],
    ['kbd', 'padding', ['3px 5px']],
  ];
  for (const [selector, property, expected] of rows) {
    expect({ selector, drawn: await drawn(selector, property) }).toEqual({ selector, drawn: expected });
  }
  // Inside a dialog: selects keep room for their arrow; a collapsible
  // section (the verification's hash list) keeps its own look.
  await page.locator('.page-heading').getByRole('button', { name: 'Create checkpoint' }).click();
  expect(await drawn('.modal select', 'padding-right')).toEqual(['28px']);
  const section = await page.locator('.modal').evaluate((modal) => {
    const details = document.createElement('details');
    details.innerHTML = '<summary>probe</summary><pre>probe</pre>';
    modal.append(details);
    const look = getComputedStyle(details);
    const result = [look.marginTop, look.fontSize, look.color];
    details.remove();
    return result;
  });
  expect(section).toEqual(['18px', '11px', 'rgb(163, 186, 143)']);
  await page.keyboard.press('Escape');
  await nav(page, 'Game library').click();
  expect(await drawn('.running-badge', 'backdrop-filter')).toEqual(['blur(6px)']);
  expect(problems).toEqual([]);
  await page.close();
});

test('the width steps and reduced motion', async () => {
  const { page, problems } = await openDemo();
  await nav(page, 'All snapshots').click();
  await page.locator('.timeline-card').first().click();
  const layout = async (width) => {
    await page.setViewportSize({ width, height: 900 });
    return page.evaluate(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const above = box('.snapshot-inspector').top < box('.timeline').top;
      return {
        sidebar: box('.sidebar').width,
        // The inspector's own column, when it stands beside the timeline.
        inspector: above ? null : Math.round(box('.snapshot-inspector').width),
        inspectorAbove: above,
        sticky: getComputedStyle(document.querySelector('.snapshot-inspector')).position === 'sticky',
      };
    });
  };
  const rows = [
    [1500, 224, 292, false, true],
    [1201, 224, 292, false, true],
    [1200, 205, 260, false, true],
    [981, 205, 260, false, true],
    [701, 205, null, true, false],
    [700, 65, null, true, false],
  ];
  for (const [width, sidebar, inspector, above, sticky] of rows) {
    expect({ width, ...(await layout(width)) }).toEqual({ width, sidebar, inspector, inspectorAbove: above, sticky });
  }

  await page.setViewportSize(WIDE);
  const motion = () => page.evaluate(() => {
    const probe = document.createElement('div');
    probe.className = 'spin';
    document.body.append(probe);
    const button = getComputedStyle(document.querySelector('.button'));
    const result = { spin: getComputedStyle(probe).animationName, buttonTransition: button.transitionDuration };
    probe.remove();
    return result;
  });
  expect(await motion()).toEqual({ spin: 'spin', buttonTransition: '0.16s, 0.16s, 0.16s, 0.16s' });
  await page.emulateMedia({ reducedMotion: 'reduce' });
  expect(await motion()).toEqual({ spin: 'none', buttonTransition: '0s' });
  await page.emulateMedia({ reducedMotion: null });
  expect(problems).toEqual([]);
  await page.close();
});

test('the search placeholder fits its field at every width step', async () => {
  const { page, problems } = await openDemo();
  await page.evaluate(() => document.fonts.ready);
  // The placeholder's drawn width, in its own font, against the room inside
  // the field's padding.
  const fit = () => page.evaluate(() => {
    const input = document.querySelector('.global-search input');
    const look = getComputedStyle(input);
    const text = getComputedStyle(input, '::placeholder');
    const g = document.createElement('canvas').getContext('2d');
    g.font = `${text.fontStyle} ${text.fontWeight} ${text.fontSize} ${text.fontFamily}`;
    return {
      placeholder: input.placeholder,
      fits: g.measureText(input.placeholder).width <= input.clientWidth - parseFloat(look.paddingLeft) - parseFloat(look.paddingRight),
    };
  });
  for (const width of [1440, 1200, 980, 700, 600]) {
    await page.setViewportSize({ width, height: 900 });
    await nav(page, 'Game library').click();
    expect({ width, ...(await fit()) }).toEqual({ width, placeholder: 'Search your games...', fits: true });
    await nav(page, 'All snapshots').click();
    expect({ width, ...(await fit()) }).toEqual({ width, placeholder: 'Search snapshots...', fits: true });
  }
  expect(problems).toEqual([]);
  await page.close();
});

test('the recent activity keeps its size column down to the narrowest step', async () => {
  const { page, problems } = await openDemo();
  const columns = () => page.locator('.activity-row').first().evaluate((row) => {
    const shown = (el) => el !== null && getComputedStyle(el).display !== 'none' && el.getClientRects().length > 0;
    const size = row.querySelector('.mono');
    const rowBox = row.getBoundingClientRect();
    const sizeBox = size.getBoundingClientRect();
    return {
      files: shown(row.querySelector('.activity-files')),
      size: shown(size) ? size.textContent : null,
      // Drawn whole: not cut by its cell, inside the row.
      sizeWhole: size.scrollWidth <= size.clientWidth && sizeBox.right <= rowBox.right,
      age: shown(row.children[4]) ? row.children[4].textContent : null,
    };
  });
  const rows = [
    [1440, true],
    [981, true],
    [980, false],
    [701, false],
    [700, false],
    [600, false],
  ];
  for (const [width, files] of rows) {
    await page.setViewportSize({ width, height: 900 });
    const seen = await columns();
    expect({ width, files: seen.files, sizeWhole: seen.sizeWhole }).toEqual({ width, files, sizeWhole: true });
    expect(seen.size).toMatch(/^\d+(\.\d)? (B|KB|MB|GB)$/);
    expect(seen.age).toMatch(/ago$|^Just now$/);
  }
  expect(problems).toEqual([]);
  await page.close();
});

test('landmarks, headings and the skip link', async () => {
  const { page, problems } = await openDemo();
  await page.addScriptTag({ path: AXE });
  // The checks that concern the page's structure. Colour contrast and the
  // brand button's name are left out: both are fixed by the design.
  const structure = () => page.evaluate(async () => {
    const result = await window.axe.run(document, {
      runOnly: { type: 'rule', values: ['region', 'landmark-unique', 'landmark-one-main', 'landmark-no-duplicate-main', 'landmark-complementary-is-top-level', 'heading-order', 'page-has-heading-one', 'bypass', 'skip-link', 'aria-allowed-role'] },
    });
    const levels = [...document.querySelectorAll('h1, h2, h3, h4, h5, h6')]
      .filter((h) => h.getClientRects().length > 0)
      .map((h) => Number(h.tagName[1]));
    const asides = [...document.querySelectorAll('aside')].map((a) => a.getAttribute('aria-label'));
    const status = document.querySelector('.statusbar');
    return {
      violations: result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`),
      // No heading more than one level below the one before it.
      skipped: levels.some((level, i) => i > 0 && level > levels[i - 1] + 1),
      asides,
      statusLandmark: status.closest('main, nav, aside, header, footer, section[aria-label], [role="region"]') !== null,
    };
  });
  const places = [
    ['library', async () => nav(page, 'Game library').click(), ['Sidebar']],
    ['timeline with details', async () => {
      await nav(page, 'All snapshots').click();
      await page.locator('.timeline-card').first().click();
    }, ['Sidebar', 'Snapshot details']],
    ['favorites', async () => nav(page, 'Saved checkpoints').click(), ['Sidebar']],
    ['storage', async () => nav(page, 'Storage & integrity').click(), ['Sidebar']],
    ['settings', async () => page.locator('.sidebar-settings').click(), ['Sidebar']],
  ];
  for (const [place, go, asides] of places) {
    await go();
    expect({ place, ...(await structure()) }).toEqual({ place, violations: [], skipped: false, asides, statusLandmark: true });
  }

  // On a fresh page the first Tab reaches the skip link, which hands the
  // focus to the content: the next Tab lands inside it, past the sidebar and
  // the top bar.
  await page.reload();
  await page.locator('.app-shell').waitFor();
  await page.keyboard.press('Tab');
  const link = await page.evaluate(() => {
    const el = document.activeElement;
    const box = el.getBoundingClientRect();
    return { text: el.textContent, cls: el.className, onScreen: box.top >= 0 && box.bottom <= window.innerHeight && box.width > 0 };
  });
  expect(link).toEqual({ text: 'Skip to content', cls: 'skip-link', onScreen: true });
  await page.keyboard.press('Enter');
  expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('MAIN');
  await page.keyboard.press('Tab');
  expect(await page.evaluate(() => document.activeElement?.closest('main') !== null)).toBe(true);
  // Out of sight again once it has lost the focus.
  expect(await page.locator('.skip-link').evaluate((el) => el.getBoundingClientRect().bottom <= 0)).toBe(true);
  expect(problems).toEqual([]);
  await page.close();
});

test('the fonts load from the build output', async () => {
  const { page } = await openDemo();
  const faces = await page.evaluate(async () => {
    await document.fonts.ready;
    const wanted = [
      '400 13px "DM Sans"', '500 13px "DM Sans"', '600 13px "DM Sans"', '700 13px "DM Sans"',
      '500 13px Manrope', '600 13px Manrope', '700 13px Manrope', '800 13px Manrope',
    ];
    const loaded = [];
    for (const font of wanted) {
      const found = await document.fonts.load(font);
      loaded.push(found.length > 0 && found.every((face) => face.status === 'loaded'));
    }
    return loaded;
  });
  expect(faces).toEqual(new Array(8).fill(true));
  for (const file of ['manrope-LICENSE.txt', 'dmsans-LICENSE.txt']) {
    const response = await page.request.get(`${browser.url}/fonts/${file}`);
    expect(await response.text()).toContain('SIL Open Font License');
  }
  await page.close();
});

test('the build output is one page with one script and one style sheet', async () => {
  const assets = await readdir(join(DIST, 'assets'));
  expect(assets.filter((name) => name.endsWith('.js'))).toHaveLength(1);
  expect(assets.filter((name) => name.endsWith('.css'))).toHaveLength(1);
  expect(assets).toHaveLength(2);
  const files = await readdir(DIST, { recursive: true, withFileTypes: true });
  expect(files.filter((entry) => entry.isFile())).toHaveLength(20);
});
