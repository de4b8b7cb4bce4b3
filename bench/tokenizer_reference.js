// The reference side of the tokenizer benchmark: writes the benchmark
// sentences (when asked) and times the reference library's batch encode
// (HuggingFace tokenizers via its Node.js binding, configured as the
// embedding engine configures it) on each fixture tokenizer.
// Usage: node tokenizer_reference.js FIXTURES_DIR SENTENCES_JSON [--write]
'use strict';
const fs = require('fs');
const path = require('path');
const {corpus} = require('../tests/fixtures/tokenizer/corpus');
const {load} = require('../tests/fixtures/tokenizer/reference');

const FIXTURES = ['wordpiece_bert', 'unigram_xlmr', 'bpe_bytelevel'];
const COUNT = 10000;

function sentences() {
  // Corpus texts cut into sentence-sized strings, cycled to COUNT.
  const {texts} = corpus();
  const pool = texts.filter((s) => s.length > 0 && s.length < 400);
  const out = [];
  for (let i = 0; out.length < COUNT; i++) {
    const a = pool[i % pool.length];
    const b = pool[(i * 7 + 3) % pool.length];
    out.push(i % 3 ? a : a + ' ' + b);
  }
  return out;
}

async function main() {
  const [dir, file, flag] = process.argv.slice(2);
  if (flag === '--write') {
    fs.writeFileSync(file, JSON.stringify(sentences()));
    return;
  }
  const input = JSON.parse(fs.readFileSync(file, 'utf8'));
  for (const name of FIXTURES) {
    const tok = load(path.join(dir, name));
    await tok.encodeBatch(input.slice(0, 500));  // warm up
    let best = Infinity;
    let tokens = 0;
    for (let run = 0; run < 5; run++) {
      const start = process.hrtime.bigint();
      const encodings = await tok.encodeBatch(input);
      const seconds = Number(process.hrtime.bigint() - start) / 1e9;
      best = Math.min(best, seconds);
      tokens = encodings.reduce((n, e) => n + e.getAttentionMask().reduce((a, b) => a + b, 0), 0);
    }
    console.log(`reference encodeBatch ${name}: ${input.length} sentences, ${tokens} tokens, ` +
                `${(best * 1e3).toFixed(1)} ms, ${(tokens / best / 1e6).toFixed(2)} M tokens/s`);
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
