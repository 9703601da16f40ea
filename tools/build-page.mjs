// Joins page/<subsystem>/ into one HTML document with one inline script.
// Usage: node tools/build-page.mjs [out.html]
import { build } from 'esbuild';
import { readFileSync, writeFileSync, readdirSync, mkdirSync, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const out = resolve(process.argv[2] || join(root, 'build/page/kavelin.html'));
const SUBSYSTEMS = ['frame', 'voice', 'scenes', 'footage', 'compose', 'export', 'studio', 'gallery'];
// The server fills this exact line in; it must exist once, byte for byte.
const SLOT_LINE = "const BUILTIN_SERVER = '';";

function fail(msg) {
  console.error('build-page: ' + msg);
  process.exit(1);
}

const styles = [];
for (const sub of SUBSYSTEMS) {
  const dir = join(root, 'page', sub);
  if (!existsSync(dir)) continue;
  for (const f of readdirSync(dir).filter((n) => n.endsWith('.css')).sort()) {
    styles.push(`/* ${sub}/${f} */\n` + readFileSync(join(dir, f), 'utf8'));
  }
}

const result = await build({
  entryPoints: [join(root, 'page/frame/main.ts')],
  bundle: true,
  format: 'iife',
  target: 'es2022',
  charset: 'utf8',
  minify: process.env.KAVELIN_PAGE_DEBUG ? false : true,
  legalComments: 'none',
  write: false,
  logLevel: 'warning',
});
const js = result.outputFiles[0].text;
if (js.includes(SLOT_LINE)) fail('the bundle itself contains the server slot line');
if (/<\/script/i.test(js)) fail('the bundle contains "</script"');
if (/<\/style/i.test(styles.join(''))) fail('a stylesheet contains "</style"');

const template = readFileSync(join(root, 'page/frame/index.html'), 'utf8');
const parts = template.split('<!-- @styles -->');
if (parts.length !== 2) fail('index.html needs exactly one <!-- @styles --> marker');
const tail = parts[1].split('<!-- @script -->');
if (tail.length !== 2) fail('index.html needs exactly one <!-- @script --> marker');

// Replacement functions: the bundle may contain "$&"-like text.
const html =
  parts[0] +
  '<style>\n' + styles.join('\n') + '</style>' +
  tail[0] +
  '<script>\n' + SLOT_LINE + '\n' + js + '</script>' +
  tail[1];

const count = html.split(SLOT_LINE).length - 1;
if (count !== 1) fail(`the page holds the slot line ${count} times`);
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, html);
console.log(`build-page: ${out} (${Buffer.byteLength(html)} bytes)`);
