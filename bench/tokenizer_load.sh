#!/usr/bin/env bash
# What loading a tokenizer file costs: the growth of peak resident memory
# (the file's read included), the wall time of the load and the time to
# encode the one-character text "x", for a 100 MB file holding one
# vocabulary token (a damaged or hostile download), for files of the size
# and shape of real ones: a multilingual Unigram as large as XLM-R's (250,002
# pieces, the fixture's precompiled charsmap, 17 MB) and a byte-level BPE as
# large as GPT-2's (50,257 tokens, 50,000 merges), that BPE in the other
# forms the reference reads (escaped strings, escaped merge spaces, a
# "#version" line, merges as pairs), 100 MB files of escaped merges or of
# "#version" lines, and hostile added tokens: a normalizer that puts 60,000
# bytes before each of many normalized added tokens (245 KB and 1.2 MB
# files), the same before a few of them in a 3 MB file (within the bound on
# added tokens), a replacement that grows every normalized added token sixty
# times, one long added token that NFKC grows eleven times, and long raw
# added tokens up to the bound.
# Usage: bash bench/tokenizer_load.sh BUILD_DIR
set -euo pipefail
build="$(cd "${1:-build}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
prog="$build/bench/tokenizer_load"
if [ ! -x "$prog" ]; then
  echo "tokenizer_load not built"
  exit 0
fi
work="$build/tokenizer-load-bench"
fixtures="$build/tokenizer-fixtures"
if [ ! -f "$fixtures/unigram_xlmr/tokenizer.json" ]; then
  fixtures="$work/fixtures"
  if [ ! -f "$fixtures/unigram_xlmr/tokenizer.json" ]; then
    mkdir -p "$fixtures"
    bash "$root/tests/fixtures/tokenizer/prepare.sh" "$fixtures" >/dev/null
  fi
fi
mkdir -p "$work"
python3 - "$work" "$fixtures" <<'PY'
import json, os, random, sys
work, fixtures = sys.argv[1], sys.argv[2]
rng = random.Random(7)

def write(name, text):
    path = os.path.join(work, name)
    if not os.path.exists(path):
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

size = 100 * 1000 * 1000
write("one_token_100mb.json",
      '{"model":{"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0,"' + "a" * size + '":1}}}')

# Pieces drawn from several scripts, as long as real ones (1 to 12
# characters, a word start marker on about half).
alphabets = ["abcdefghijklmnopqrstuvwxyz", "абвгдеёжзийклмнопрстуфхцчшщъыьэюя",
             "αβγδεζηθικλμνξοπρστυφχψω", "".join(chr(c) for c in range(0x4E00, 0x4E00 + 3000)),
             "".join(chr(c) for c in range(0x0905, 0x0939)), "".join(chr(c) for c in range(0x0627, 0x064A))]
def piece():
    a = rng.choice(alphabets)
    n = rng.randint(1, 3) if len(a) > 100 else rng.randint(1, 12)
    return ("\u2581" if rng.random() < 0.5 else "") + "".join(rng.choice(a) for _ in range(n))

doc = json.load(open(os.path.join(fixtures, "unigram_xlmr", "tokenizer.json"), encoding="utf-8"))
vocab = doc["model"]["vocab"]
seen = {p for p, _ in vocab}
while len(vocab) < 250002:
    p = piece()
    if p not in seen:
        seen.add(p)
        vocab.append([p, -rng.uniform(2.0, 18.0)])
write("unigram_xlmr_size.json", json.dumps(doc, ensure_ascii=False))

# GPT-2's byte-level alphabet, then merges of existing tokens.
chars = [chr(c) for c in range(0x21, 0x7F)] + [chr(c) for c in range(0xA1, 0xAD)] + [chr(c) for c in range(0xAE, 0x100)]
chars += [chr(0x100 + i) for i in range(256 - len(chars))]
tokens = list(chars)
index = {t: i for i, t in enumerate(tokens)}
merges = []
while len(merges) < 50000:
    a, b = rng.choice(tokens[-5000:] if len(tokens) > 5000 and rng.random() < 0.5 else tokens), rng.choice(chars)
    if a + b in index or len(a + b) > 16:
        continue
    index[a + b] = len(tokens)
    tokens.append(a + b)
    merges.append(a + " " + b)
bpe = {"model": {"type": "BPE", "vocab": index, "merges": merges},
       "pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": False},
       "post_processor": {"type": "ByteLevel"}}
write("bpe_gpt2_size.json", json.dumps(bpe, ensure_ascii=False))

# The same file in the other forms the reference reads: every character of
# every string escaped, only the space of the second half of the merges
# escaped, a "#version" line first, and merges as pairs.
def escaped(value):
    if isinstance(value, str):
        units = value.encode("utf-16-be")
        return '"' + "".join("\\/" if units[i:i + 2] == b"\0/" else "\\u%02x%02x" % (units[i], units[i + 1])
                             for i in range(0, len(units), 2)) + '"'
    if isinstance(value, list):
        return "[" + ",".join(escaped(v) for v in value) + "]"
    if isinstance(value, dict):
        return "{" + ",".join(escaped(k) + ":" + escaped(v) for k, v in value.items()) + "}"
    return json.dumps(value)
write("bpe_gpt2_escaped.json", escaped(bpe))
half = [json.dumps(m, ensure_ascii=False) for m in merges]
half = half[:len(half) // 2] + [m.replace(" ", "\\u0020", 1) for m in half[len(half) // 2:]]
write("bpe_gpt2_half_escaped.json",
      json.dumps(dict(bpe, model=dict(bpe["model"], merges="@M@")), ensure_ascii=False)
      .replace('"@M@"', "[" + ",".join(half) + "]"))
write("bpe_gpt2_version_line.json",
      json.dumps(dict(bpe, model=dict(bpe["model"], merges=["#version: 0.2"] + merges)), ensure_ascii=False))
write("bpe_gpt2_pairs_escaped.json",
      escaped(dict(bpe, model=dict(bpe["model"], merges=[m.split(" ") for m in merges]))))

# Hostile shapes of 100 MB: escaped merges of a small vocabulary (mostly
# duplicates), and nothing but "#version" lines.
small = {t: i for i, t in enumerate(chars)}
pairs_small = []
for a in chars:
    for b in chars:
        small[a + b] = len(small)
        pairs_small.append((a, b))
body, size_now = [], 0
while size_now < size:
    a, b = pairs_small[len(body) % len(pairs_small)]
    m = escaped(a)[:-1] + "\\u0020" + escaped(b)[1:]
    body.append(m)
    size_now += len(m) + 1
write("bpe_escaped_merges_100mb.json",
      json.dumps({"model": {"type": "BPE", "vocab": small, "merges": "@M@"}}, ensure_ascii=False)
      .replace('"@M@"', "[" + ",".join(body) + "]"))
write("bpe_version_lines_100mb.json",
      '{"model":{"type":"BPE","vocab":{"a":0},"merges":[' +
      ",".join(['"#version: 0.2"'] * (size // 16)) + "]}}")

def key(n):
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    k = ""
    while True:
        k += alphabet[n % 62]
        n //= 62
        if n == 0:
            return k

def added_tokens_file(normalizer, contents, size=0, normalized=True):
    doc = {"model": {"type": "WordPiece", "unk_token": "[UNK]", "vocab": {"[UNK]": 0}},
           "normalizer": normalizer,
           "added_tokens": [{"content": c, "normalized": normalized} for c in contents]}
    text = json.dumps(doc, ensure_ascii=False)
    if size > len(text.encode("utf-8")):
        doc["extra"] = "x" * (size - len(text.encode("utf-8")) - 12)
        text = json.dumps(doc, ensure_ascii=False)
    return text

# Tokens named "t..." so that "x" is none of them.
def token(n):
    return "t" + key(n)

prefix = {"type": "Prepend", "prepend": "\u2581" * 20000}
def fill(size, item):
    out, total, i = [], 0, 0
    while total < size:
        out.append(item(i))
        total += len(out[-1]) + len('{"content": "", "normalized": true}, ')
        i += 1
    return out
write("prefix_60k_245kb.json", added_tokens_file(prefix, fill(245000 - 60100, token)))
write("prefix_60k_1200kb.json", added_tokens_file(prefix, fill(1200000 - 60100, token)))
write("prefix_60k_12_tokens_3mb.json", added_tokens_file(prefix, [token(i) for i in range(12)], 3 << 20))
write("replace_60x_3mb.json", added_tokens_file({"type": "Replace", "pattern": {"String": "a"}, "content": "b" * 60},
                                                fill(3 << 20, lambda i: "a" * 1000 + token(i))))
write("nfkc_long_token_3mb.json", added_tokens_file({"type": "NFKC"}, ["\ufdfa" * 1000000]))
write("raw_long_tokens_3mb.json",
      added_tokens_file(None, ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(4000))
                               for _ in range(190)], 3 << 20, normalized=False))
PY
# A load that does not end within this many seconds is reported as such.
limit=60
for f in one_token_100mb unigram_xlmr_size bpe_gpt2_size bpe_gpt2_escaped bpe_gpt2_half_escaped \
         bpe_gpt2_version_line bpe_gpt2_pairs_escaped bpe_escaped_merges_100mb bpe_version_lines_100mb \
         prefix_60k_245kb prefix_60k_1200kb prefix_60k_12_tokens_3mb replace_60x_3mb nfkc_long_token_3mb \
         raw_long_tokens_3mb; do
  timeout "$limit" "$prog" "$work/$f.json" || echo "$f.json: did not finish within $limit s (exit $?)"
done
