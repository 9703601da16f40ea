// Rewrites the online-server address inside a built executable without
// changing its size: node tools/set-server-address.mjs [--allow-http] EXE [ADDRESS]
// An empty or missing ADDRESS clears it (no online server). --allow-http is
// for tests that point a copy at a fake server on loopback; a shipped
// executable always gets https.
import { readFileSync, writeFileSync } from 'node:fs';

const SLOT = 206;
const MARKER = Buffer.from('QZSRV|');
const args = process.argv.slice(2);
const allowHttp = args[0] === '--allow-http';
const [exe, address = ''] = allowHttp ? args.slice(1) : args;
if (!exe) {
  console.error('usage: node tools/set-server-address.mjs [--allow-http] EXE [ADDRESS]');
  process.exit(2);
}
const scheme = allowHttp ? /^https?:\/\/[\x21-\x7e]+$/ : /^https:\/\/[\x21-\x7e]+$/;
if (address && !scheme.test(address)) {
  console.error(`set-server-address: the address must be an ${allowHttp ? 'http or https' : 'https'} URL without spaces`);
  process.exit(2);
}
if (address.length > SLOT - MARKER.length) {
  console.error(`set-server-address: the address is longer than ${SLOT - MARKER.length} characters`);
  process.exit(2);
}

const data = readFileSync(exe);
// The slot is the marker followed by printable text up to full width; other
// copies of the marker bytes (in code) are not.
const hits = [];
for (let at = data.indexOf(MARKER); at >= 0; at = data.indexOf(MARKER, at + 1)) {
  const body = data.subarray(at + MARKER.length, at + SLOT);
  if (body.length === SLOT - MARKER.length && body.every((b) => b >= 0x20 && b < 0x7f)) hits.push(at);
}
if (hits.length !== 1) {
  console.error(`set-server-address: expected one address slot in ${exe}, found ${hits.length}`);
  process.exit(1);
}
const slot = Buffer.from('QZSRV|' + address + '#'.repeat(SLOT - MARKER.length - address.length), 'latin1');
slot.copy(data, hits[0]);
writeFileSync(exe, data);
console.log(`set-server-address: ${exe}: ${address || '(no online server)'}`);
