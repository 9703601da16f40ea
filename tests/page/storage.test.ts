import { afterEach, describe, expect, test } from 'vitest';
import { lsDel, lsGet, lsSet } from '../../page/frame/util';

function memoryStorage(): Storage {
  const m = new Map<string, string>();
  return {
    get length() {
      return m.size;
    },
    clear: () => m.clear(),
    getItem: (k) => (m.has(k) ? m.get(k)! : null),
    key: (i) => [...m.keys()][i] ?? null,
    removeItem: (k) => void m.delete(k),
    setItem: (k, v) => void m.set(k, String(v)),
  };
}

function refusing(): Storage {
  const fail = () => {
    throw new DOMException('The quota has been exceeded.', 'QuotaExceededError');
  };
  return { ...memoryStorage(), getItem: fail, setItem: fail, removeItem: fail };
}

function installStorage(kind: 'working' | 'refusing' | 'denied' | 'absent'): void {
  if (kind === 'absent') {
    delete (globalThis as { localStorage?: Storage }).localStorage;
    return;
  }
  Object.defineProperty(globalThis, 'localStorage', {
    configurable: true,
    get() {
      if (kind === 'denied') throw new DOMException('Access is denied for this document.', 'SecurityError');
      return kind === 'working' ? store : refusingStore;
    },
  });
}

let store = memoryStorage();
const refusingStore = refusing();

afterEach(() => {
  store = memoryStorage();
  delete (globalThis as { localStorage?: Storage }).localStorage;
});

describe('local storage helpers', () => {
  test('round trip through working storage', () => {
    installStorage('working');
    expect(lsGet('kavelin.theme')).toBeNull();
    expect(lsSet('kavelin.theme', 'cinematic dark moody')).toBe(true);
    expect(lsGet('kavelin.theme')).toBe('cinematic dark moody');
    lsDel('kavelin.theme');
    expect(lsGet('kavelin.theme')).toBeNull();
  });

  test.each(['refusing', 'denied', 'absent'] as const)('%s storage: nothing throws, lsSet reports false', (kind) => {
    installStorage(kind);
    expect(lsSet('kavelin.outRes', '720')).toBe(false);
    expect(lsGet('kavelin.outRes')).toBeNull();
    expect(() => lsDel('kavelin.outRes')).not.toThrow();
  });
});
