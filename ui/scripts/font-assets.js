// Serves and emits the interface's TrueType faces under /fonts/. The files
// come from the npm packages pinned in package-lock.json; nothing is fetched
// at run time and nothing is copied into the source tree.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const packageFile = (pkg, file) => fileURLToPath(new URL(`../node_modules/@expo-google-fonts/${pkg}/${file}`, import.meta.url));

export const fontFiles = {
  'dm-sans-regular.ttf': packageFile('dm-sans', '400Regular/DMSans_400Regular.ttf'),
  'dm-sans-medium.ttf': packageFile('dm-sans', '500Medium/DMSans_500Medium.ttf'),
  'dm-sans-semibold.ttf': packageFile('dm-sans', '600SemiBold/DMSans_600SemiBold.ttf'),
  'dm-sans-bold.ttf': packageFile('dm-sans', '700Bold/DMSans_700Bold.ttf'),
  'dmsans-LICENSE.txt': packageFile('dm-sans', 'LICENSE_FONT'),
  'manrope-medium.ttf': packageFile('manrope', '500Medium/Manrope_500Medium.ttf'),
  'manrope-semibold.ttf': packageFile('manrope', '600SemiBold/Manrope_600SemiBold.ttf'),
  'manrope-bold.ttf': packageFile('manrope', '700Bold/Manrope_700Bold.ttf'),
  'manrope-extrabold.ttf': packageFile('manrope', '800ExtraBold/Manrope_800ExtraBold.ttf'),
  'manrope-LICENSE.txt': packageFile('manrope', 'LICENSE_FONT'),
};

const contentType = (name) => (name.endsWith('.ttf') ? 'font/ttf' : 'text/plain; charset=utf-8');

export function fontAssets() {
  return {
    name: 'kestrove-font-assets',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const match = /^\/fonts\/([^/?#]+)/.exec(req.url ?? '');
        const source = match && Object.hasOwn(fontFiles, match[1]) ? fontFiles[match[1]] : null;
        if (!source) return next();
        res.setHeader('Content-Type', contentType(match[1]));
        res.end(readFileSync(source));
      });
    },
    generateBundle() {
      for (const [name, source] of Object.entries(fontFiles)) {
        this.emitFile({ type: 'asset', fileName: `fonts/${name}`, source: readFileSync(source) });
      }
    },
  };
}
