// Writes a C++ source holding a file's bytes: node tools/embed.mjs IN OUT SYMBOL
import { readFileSync, writeFileSync } from 'node:fs';

const [input, output, symbol] = process.argv.slice(2);
if (!input || !output || !/^[A-Za-z_]\w*$/.test(symbol || '')) {
  console.error('usage: node tools/embed.mjs IN OUT SYMBOL');
  process.exit(2);
}
const bytes = readFileSync(input);
const lines = [];
for (let i = 0; i < bytes.length; i += 64) {
  let line = '"';
  for (const b of bytes.subarray(i, i + 64)) line += '\\x' + b.toString(16).padStart(2, '0');
  lines.push(line + '"');
}
// A string literal compiles far faster than a list of numbers; the extra
// terminating zero is not counted in the size.
const src = `#include <cstddef>
extern "C" {
extern const unsigned char ${symbol}_data[];
extern const std::size_t ${symbol}_size;
alignas(16) const unsigned char ${symbol}_data[${bytes.length + 1}] =
${lines.join('\n') || '""'};
const std::size_t ${symbol}_size = ${bytes.length};
}
`;
writeFileSync(output, src);
