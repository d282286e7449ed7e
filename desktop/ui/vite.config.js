import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { appVersion } from './app-version.js';

// One script and one stylesheet with hashed names, the two SVGs of public/ beside index.html:
// the desktop shell embeds exactly what lands in the output folder.
export default defineConfig({
  plugins: [react()],
  // Absolute asset paths: the shell answers unknown paths with the start page, wherever it is asked for.
  base: '/',
  define: {
    __APP_VERSION__: JSON.stringify(appVersion()),
  },
  build: {
    outDir: process.env.TIRNEL_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{js,jsx}'],
    setupFiles: ['./src/test-setup.js'],
    restoreMocks: true,
  },
});
