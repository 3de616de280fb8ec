import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';
import { load_deployment } from './deploy/load.ts';

// TALVORA_DEPLOY_FILE picks another deployment file (the end-to-end test points the first server at
// its own room service); TALVORA_PANEL_OUT_DIR builds somewhere other than dist/.
const deploy_file = resolve(import.meta.dirname, process.env.TALVORA_DEPLOY_FILE ?? 'deploy/servers.json');

export default defineConfig({
  base: '/',
  define: {
    __TALVORA_ROOM_HOSTS__: JSON.stringify(load_deployment(deploy_file)),
  },
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: resolve(import.meta.dirname, process.env.TALVORA_PANEL_OUT_DIR ?? 'dist'),
    emptyOutDir: true,
    // Everything, the icon included, becomes a file of its own under /assets/ with a hashed name.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    target: 'es2022',
  },
  test: {
    include: ['tests/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
