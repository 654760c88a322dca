#!/usr/bin/python3
"""Writes a small byte-level BPE vocabulary to OUT: vocab.json (non-ASCII token texts written
as \\u escapes), merges.txt and the same model as tokenizer.json for the npm tokenizer, whose
answers the engine's tokenizer is checked against.

usage: make_tokenizer.py OUT
"""
import json
import os
import sys


def bytes_to_unicode():
    # The GPT-2 byte-level alphabet: printable bytes keep their code point, the rest move up
    # past 255 in byte order.
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return {b: chr(c) for b, c in zip(bs, cs)}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    chars = bytes_to_unicode()
    vocab = {chars[b]: b for b in range(256)}

    def sym(text):
        return "".join(chars[b] for b in text.encode("utf-8"))

    # Pairs in rank order; each result joins the vocabulary. Some only apply after others, and
    # "l o" competes with "l l" in "hello".
    pairs = [("h", "e"), ("l", "l"), ("l", "o"), ("he", "ll"), ("hell", "o"), (sym(" "), "w"), (sym(" ") + "w", "o"),
             ("r", "l"), (sym(" ") + "wo", "rl"), (sym(" ") + "worl", "d"), (sym("é")[0], sym("é")[1]),
             ("caf", sym("é")), ("c", "a"), ("ca", "f"), (sym("中")[0], sym("中")[1]), (sym("中")[:2], sym("中")[2]),
             (sym(" "), sym(" "))]
    merges = []
    next_id = 256
    for left, right in pairs:
        merges.append(f"{left} {right}")
        if left + right not in vocab:
            vocab[left + right] = next_id
            next_id += 1
    # Ids the tokenizer must treat as absent: a gap, then one high id.
    vocab["<|high|>"] = 151643

    with open(os.path.join(out, "vocab.json"), "w", encoding="ascii") as f:
        json.dump(vocab, f, ensure_ascii=True)
    with open(os.path.join(out, "merges.txt"), "w", encoding="utf-8") as f:
        f.write("#version: 0.2\n" + "\n".join(merges) + "\n")
    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}
    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None, "added_tokens": [], "normalizer": None,
        "pre_tokenizer": byte_level, "post_processor": None, "decoder": byte_level,
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False,
                  "vocab": vocab, "merges": merges},
    }
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False)


if __name__ == "__main__":
    main()
