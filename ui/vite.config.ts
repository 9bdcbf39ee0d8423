// Builds the page into dist/ with stable file names: index.html, the page's
// script, the framework's runtime beside it, one style sheet, and the fonts
// (woff2) with their licences. The output is committed; the build must give
// the same bytes every time.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

const require = createRequire(import.meta.url);

// The fonts' licences go beside the font files.
function fontLicences(): Plugin {
  return {
    name: 'font-licences',
    apply: 'build',
    generateBundle() {
      for (const pkg of ['@fontsource/oxanium', '@fontsource/source-code-pro']) {
        const dir = dirname(require.resolve(`${pkg}/package.json`));
        this.emitFile({
          type: 'asset',
          fileName: `assets/${pkg.split('/')[1]}-LICENSE.txt`,
          source: readFileSync(join(dir, 'LICENSE')),
        });
      }
    },
  };
}

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact', legalComments: 'none' },
  plugins: [fontLicences()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/panel.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (info) =>
          (info.names?.[0] ?? info.name ?? '').endsWith('.css') ? 'assets/panel.css' : 'assets/[name][extname]',
        manualChunks: (id) => (id.includes('/node_modules/preact/') ? 'preact' : undefined),
      },
    },
  },
  test: {
    include: ['test/**/*.test.ts'],
    environment: 'node',
    // The style sheet's own text, for the test of its colours.
    css: { include: [/style\.css/] },
  },
});
