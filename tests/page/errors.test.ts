import { describe, expect, test } from 'vitest';
import { rejectionText, uncaughtText } from '../../page/frame/errors';

describe('uncaught error text', () => {
  test.each([
    [{ message: 'x is not defined', lineno: 12 }, 'x is not defined (line 12)'],
    [{ message: 'x is not defined' }, 'x is not defined'],
    [{ message: 'x is not defined', lineno: 0 }, 'x is not defined'],
    [{ message: '', lineno: 7 }, 'Unknown error (line 7)'],
    [{}, 'Unknown error'],
    [{ message: 'ResizeObserver loop completed with undelivered notifications.', lineno: 1 }, null],
    [{ message: 'Uncaught ResizeObserver loop limit exceeded' }, null],
  ])('%j → %j', (ev, text) => {
    expect(uncaughtText(ev)).toBe(text);
  });
});

describe('unhandled rejection text', () => {
  test.each([
    [new Error('Network down'), 'Unfinished task failed: Network down'],
    [new Error(''), 'Unfinished task failed: Error'],
    [{ message: 'plain object' }, 'Unfinished task failed: plain object'],
    ['just text', 'Unfinished task failed: just text'],
    [404, 'Unfinished task failed: 404'],
    [undefined, 'Unfinished task failed: undefined'],
    [null, 'Unfinished task failed: null'],
  ])('%s → %j', (reason, text) => {
    expect(rejectionText(reason)).toBe(text);
  });
});
