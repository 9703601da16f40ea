// The address tool rewrites the slot of a finished executable in place.
import { describe, expect, test } from 'vitest';
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const TOOL = join(import.meta.dirname, '../../tools/set-server-address.mjs');
const slotOf = (addr) => Buffer.from('QZSRV|' + addr + '#'.repeat(200 - addr.length), 'latin1');

// A fake executable: code bytes holding a stray copy of the marker, then the
// slot, then more data.
function fakeExe(addr = '') {
  const code = Buffer.concat([Buffer.from([0x48, 0x89, 0xe5]), Buffer.from('QZSRV|\0\0', 'latin1'), Buffer.alloc(300, 0x90)]);
  const file = join(mkdtempSync(join(tmpdir(), 'slot-')), 'kavelin');
  writeFileSync(file, Buffer.concat([code, slotOf(addr), Buffer.from('\0tail\0')]));
  return { file, at: code.length };
}

function run(...args) {
  return spawnSync(process.execPath, [TOOL, ...args], { encoding: 'utf8' });
}

describe('set-server-address', () => {
  test.each([
    ['sets an address', '', 'https://srv.example.com', 'https://srv.example.com'],
    ['replaces one', 'https://old.example.com/api', 'https://new.example', 'https://new.example'],
    ['clears it', 'https://old.example.com', '', ''],
  ])('%s without changing the size', (_name, before, addr, after) => {
    const { file, at } = fakeExe(before);
    const size = readFileSync(file).length;
    execFileSync(process.execPath, [TOOL, file, ...(addr ? [addr] : [])]);
    const out = readFileSync(file);
    expect(out.length).toBe(size);
    expect(out.subarray(at, at + 206)).toEqual(slotOf(after));
    expect(out.subarray(0, at).includes(Buffer.from('QZSRV|\0\0', 'latin1'))).toBe(true);
  });

  test.each([
    ['not https', 'http://srv.example'],
    ['with a space', 'https://srv.example/a b'],
    ['too long', 'https://' + 'a'.repeat(200)],
  ])('refuses an address %s and leaves the file alone', (_name, addr) => {
    const { file } = fakeExe('https://keep.example');
    const before = readFileSync(file);
    expect(run(file, addr).status).not.toBe(0);
    expect(readFileSync(file)).toEqual(before);
  });

  test.each([
    ['an http address', 'http://127.0.0.1:9000', 0, 'http://127.0.0.1:9000'],
    ['an https address', 'https://srv.example', 0, 'https://srv.example'],
    ['still no spaces', 'http://127.0.0.1:9000/a b', 2, 'https://keep.example'],
    ['still no other scheme', 'ftp://srv.example', 2, 'https://keep.example'],
  ])('with --allow-http for tests: %s', (_name, addr, status, after) => {
    const { file, at } = fakeExe('https://keep.example');
    expect(run('--allow-http', file, addr).status).toBe(status);
    expect(readFileSync(file).subarray(at, at + 206)).toEqual(slotOf(after));
  });

  test('refuses a file with no slot or two slots', () => {
    const dir = mkdtempSync(join(tmpdir(), 'slot-'));
    const none = join(dir, 'none');
    writeFileSync(none, Buffer.alloc(1000));
    const two = join(dir, 'two');
    writeFileSync(two, Buffer.concat([slotOf(''), Buffer.alloc(8), slotOf('')]));
    expect(run(none, 'https://a.example').stderr).toMatch(/found 0/);
    expect(run(two, 'https://a.example').stderr).toMatch(/found 2/);
    expect(readFileSync(two)).toEqual(Buffer.concat([slotOf(''), Buffer.alloc(8), slotOf('')]));
  });
});
