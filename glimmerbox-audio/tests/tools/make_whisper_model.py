#!/usr/bin/python3
"""Writes a Whisper model in whisper.cpp's ggml file format with random weights.

Only the shapes matter to the tests and the benchmark: the model loads, computes a
spectrogram, detects a language and decodes in the time a real model of the same size would
take, but what it says is noise. The layout follows whisper.cpp's loader: magic, eleven
hyper-parameters, the mel filter bank, the vocabulary, then tensors (dimension count, name
length, type, dimensions innermost first, name, data). Matrices are F16, vectors and
positional embeddings F32, as in the published converted models.

usage: make_whisper_model.py OUT [--state N] [--heads N] [--layers N] [--seed N]
       (defaults are whisper-tiny's dimensions)
"""
import argparse
import struct

import numpy as np

GGML_MAGIC = 0x67676D6C
F32, F16 = 0, 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--state", type=int, default=384)
    parser.add_argument("--heads", type=int, default=6)
    parser.add_argument("--layers", type=int, default=4)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    n_vocab = 51865  # multilingual: language tokens exist, so detection runs
    n_audio_ctx, n_text_ctx, n_mels = 1500, 448, 80
    state, heads, layers = args.state, args.heads, args.layers
    rng = np.random.default_rng(args.seed)

    with open(args.out, "wb") as out:
        out.write(struct.pack("<I", GGML_MAGIC))
        out.write(struct.pack("<11i", n_vocab, n_audio_ctx, state, heads, layers,
                              n_text_ctx, state, heads, layers, n_mels, 1))
        # A plausible filter bank: triangles over the 201 FFT bins.
        n_fft = 201
        filters = np.zeros((n_mels, n_fft), dtype=np.float32)
        centers = np.linspace(1, n_fft - 2, n_mels + 2)
        bins = np.arange(n_fft)
        for m in range(n_mels):
            lo, mid, hi = centers[m], centers[m + 1], centers[m + 2]
            filters[m] = np.clip(np.minimum((bins - lo) / (mid - lo), (hi - bins) / (hi - mid)), 0, None)
        out.write(struct.pack("<ii", n_mels, n_fft))
        out.write(filters.tobytes())
        # The base vocabulary; whisper.cpp adds the special tokens itself. Printable ASCII
        # first (suppressing blanks looks up the token " "), then made-up words.
        n_words = 50257
        out.write(struct.pack("<i", n_words))
        for i in range(n_words):
            word = (chr(32 + i) if i < 95 else " w%d" % i).encode()
            out.write(struct.pack("<I", len(word)))
            out.write(word)

        def tensor(name, shape, kind):
            if kind == "ones":
                data = np.ones(shape, dtype=np.float32)
            elif kind == "zeros":
                data = np.zeros(shape, dtype=np.float32)
            else:
                data = (rng.standard_normal(shape) * 0.05).astype(np.float32)
            ttype = F16 if (len(shape) >= 2 and kind == "matrix") else F32
            if ttype == F16:
                data = data.astype(np.float16)
            encoded = name.encode()
            out.write(struct.pack("<iii", len(shape), len(encoded), ttype))
            for dim in reversed(shape):
                out.write(struct.pack("<i", dim))
            out.write(encoded)
            out.write(data.tobytes())

        def block(prefix, cross):
            parts = ["attn"] + (["cross_attn"] if cross else [])
            for part in parts:
                tensor(f"{prefix}.{part}_ln.weight", (state,), "ones")
                tensor(f"{prefix}.{part}_ln.bias", (state,), "zeros")
                for proj in ("query", "key", "value", "out"):
                    tensor(f"{prefix}.{part}.{proj}.weight", (state, state), "matrix")
                    if proj != "key":
                        tensor(f"{prefix}.{part}.{proj}.bias", (state,), "zeros")
            tensor(f"{prefix}.mlp_ln.weight", (state,), "ones")
            tensor(f"{prefix}.mlp_ln.bias", (state,), "zeros")
            tensor(f"{prefix}.mlp.0.weight", (4 * state, state), "matrix")
            tensor(f"{prefix}.mlp.0.bias", (4 * state,), "zeros")
            tensor(f"{prefix}.mlp.2.weight", (state, 4 * state), "matrix")
            tensor(f"{prefix}.mlp.2.bias", (state,), "zeros")

        tensor("encoder.positional_embedding", (n_audio_ctx, state), "vector")
        tensor("encoder.conv1.weight", (state, n_mels, 3), "matrix")
        tensor("encoder.conv1.bias", (state, 1), "zeros")
        tensor("encoder.conv2.weight", (state, state, 3), "matrix")
        tensor("encoder.conv2.bias", (state, 1), "zeros")
        for i in range(layers):
            block(f"encoder.blocks.{i}", cross=False)
        tensor("encoder.ln_post.weight", (state,), "ones")
        tensor("encoder.ln_post.bias", (state,), "zeros")
        tensor("decoder.positional_embedding", (n_text_ctx, state), "vector")
        tensor("decoder.token_embedding.weight", (n_vocab, state), "matrix")
        for i in range(layers):
            block(f"decoder.blocks.{i}", cross=True)
        tensor("decoder.ln.weight", (state,), "ones")
        tensor("decoder.ln.bias", (state,), "zeros")


if __name__ == "__main__":
    main()
