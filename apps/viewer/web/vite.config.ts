/// <reference types="vitest/config" />
import { defineConfig } from 'vite';

// The page runs inside the Chromium of Qt 6.4 WebEngine (Chromium 102).
export default defineConfig({
  base: './',
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    // The styles are minified with Lightning CSS (esbuild's minifier renders colours differently).
    cssMinify: 'lightningcss',
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  // The tests read the shell's picture-stream worker, which lives beside the shell, not in the page.
  server: { fs: { allow: ['.', '../src'] } },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
    environment: 'node',
  },
});
