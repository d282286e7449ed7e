import '@testing-library/jest-dom/vitest';
import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';
import { forgetConnectedNode } from './connectedNode.js';

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  delete window.__TIRNEL__;
  forgetConnectedNode();
});
