#!/usr/bin/python3
"""Writes stand-in speech models in the safetensors layout of the real ones, and reference
answers computed here with NumPy, independently of the engine.

usage: make_model.py mel OUT      1.3 s of audio (audio.f32) and its log-mel matrix (mel.f32)
       make_model.py known OUT [NAME...]
                                  a model whose transcript of any audio is "Hello world";
                                  the named tensors are left out
       make_model.py branching OUT
                                  a model that answers "Hello world" to audio1.f32 (a low tone)
                                  and "Good bye" to audio2.f32 (a high one), both written beside
                                  it with expected.txt, the reference pass's two texts
       make_model.py random OUT   a small random model plus audio.f32, mel.f32, enc.f32,
                                  logits.f32 and ref.txt (see write_random)
       make_model.py reference DIR TOKENS
                                  times the reference pass on DIR's model and audio.f32 and
                                  compares the engine's answers left there (see run_reference)

Weights: matrices BF16, norms and biases F32. The embedding keeps 151,936 rows because the
prompt uses fixed token ids up to 151,704.
"""
import json
import os
import struct
import sys

import numpy as np

VOCAB = 151936
PROMPT_BEFORE = [151644, 8948, 198, 151645, 198, 151644, 872, 198, 151669]
PROMPT_AFTER = [151670, 151645, 198, 151644, 77091, 198]


# ---- files ----------------------------------------------------------------------------------
def bf16(a):
    u = np.ascontiguousarray(a, dtype=np.float32).view(np.uint32).astype(np.uint64)
    return ((u + 0x7FFF + ((u >> 16) & 1)) >> 16).astype(np.uint16)


def widen(b):
    return (b.astype(np.uint32) << 16).view(np.float32).astype(np.float64)


class Model:
    """Tensors as written, and the values the engine will read (BF16 rounded)."""

    def __init__(self):
        self.raw = {}
        self.val = {}

    def mat(self, name, a):
        b = bf16(a)
        self.raw[name] = ("BF16", b)
        self.val[name] = widen(b)

    def vec(self, name, a):
        f = np.asarray(a, dtype=np.float32)
        self.raw[name] = ("F32", f)
        self.val[name] = f.astype(np.float64)

    def write(self, path):
        header, blobs, offset = {}, [], 0
        for name, (dtype, arr) in self.raw.items():
            data = arr.tobytes()
            header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + len(data)]}
            blobs.append(data)
            offset += len(data)
        text = json.dumps(header).encode()
        text += b" " * ((8 - len(text) % 8) % 8)
        with open(path, "wb") as f:
            f.write(struct.pack("<Q", len(text)))
            f.write(text)
            for b in blobs:
                f.write(b)


def write_f32(path, a):
    np.asarray(a, dtype=np.float32).tofile(path)


# ---- reference forward pass -----------------------------------------------------------------
def hz_to_mel(f):
    return 3.0 * f / 200.0 if f < 1000.0 else 15.0 + 27.0 * np.log(f / 1000.0) / np.log(6.4)


def mel_to_hz(m):
    return 1000.0 * np.exp((m - 15.0) * np.log(6.4) / 27.0) if m >= 15.0 else 200.0 * m / 3.0


def mel_filters():
    top = hz_to_mel(8000.0)
    pts = [mel_to_hz(i * top / 129) for i in range(130)]
    f = np.arange(201) * 8000.0 / 200.0
    fil = np.zeros((128, 201))
    for m in range(128):
        lw = (pts[m + 1] - pts[m]) or 1e-6
        uw = (pts[m + 2] - pts[m + 1]) or 1e-6
        fil[m] = np.maximum(0, np.minimum((f - pts[m]) / lw, (pts[m + 2] - f) / uw)) * 2.0 / (pts[m + 2] - pts[m])
    return fil


def log_mel(x):
    x = np.asarray(x, dtype=np.float64)
    n = len(x)
    frames = n // 160
    idx = np.arange(n + 400)
    src = np.where(idx < 200, 200 - idx, np.where(idx < 200 + n, idx - 200, n - 2 - (idx - 200 - n)))
    padded = np.where((src >= 0) & (src < n), x[np.clip(src, 0, n - 1)], 0.0)
    hann = 0.5 * (1 - np.cos(2 * np.pi * np.arange(400) / 400))
    windows = np.stack([padded[j * 160:j * 160 + 400] * hann for j in range(frames)])
    power = np.abs(np.fft.rfft(windows, axis=1)) ** 2
    logs = np.log10(np.maximum(mel_filters() @ power.T, 1e-10))
    return (np.maximum(logs, logs.max() - 8.0) + 4.0) / 4.0


def gelu(x):
    return 0.5 * x * (1 + np.tanh(0.7978846 * (x + 0.044715 * x ** 3)))


def conv2d(inp, w, b):
    c, h, wd = inp.shape
    ho, wo = (h - 1) // 2 + 1, (wd - 1) // 2 + 1
    p = np.pad(inp, ((0, 0), (1, 1), (1, 1)))
    out = np.zeros((w.shape[0], ho, wo))
    for i in range(3):
        for j in range(3):
            patch = p[:, i:i + 2 * (ho - 1) + 1:2, j:j + 2 * (wo - 1) + 1:2]
            out += np.einsum("oc,chw->ohw", w[:, :, i, j], patch, optimize=True)
    return out + b[:, None, None]


def layer_norm(x, w, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * w + b


def rms_norm(x, w, eps=1e-6):
    return x / np.sqrt((x ** 2).mean(-1, keepdims=True) + eps) * w


def softmax(s):
    e = np.exp(s - s.max(-1, keepdims=True))
    return e / e.sum(-1, keepdims=True)


def encoder(v, mel, layers, heads, hidden_rows=False):
    p = "thinker.audio_tower."
    frames = mel.shape[1]
    rows = []
    for start in range(0, frames, 100):
        img = mel[:, start:start + 100][None]
        a = gelu(conv2d(img, v[p + "conv2d1.weight"], v[p + "conv2d1.bias"]))
        a = gelu(conv2d(a, v[p + "conv2d2.weight"], v[p + "conv2d2.bias"]))
        a = gelu(conv2d(a, v[p + "conv2d3.weight"], v[p + "conv2d3.bias"]))
        feats = a.transpose(2, 0, 1).reshape(a.shape[2], -1)  # time, channel-major features
        x = feats @ v[p + "conv_out.weight"].T
        d = x.shape[1]
        half = d // 2
        pos = np.arange(x.shape[0])[:, None] * np.exp(-np.arange(half) * np.log(10000.0) / (half - 1))[None]
        rows.append(x + np.concatenate([np.sin(pos), np.cos(pos)], axis=1))
    x = np.concatenate(rows)
    t, d = x.shape
    hd = d // heads
    for i in range(layers):
        q = f"{p}layers.{i}."
        h = layer_norm(x, v[q + "self_attn_layer_norm.weight"], v[q + "self_attn_layer_norm.bias"])
        qs, ks, vs = (h @ v[q + f"self_attn.{n}_proj.weight"].T + v[q + f"self_attn.{n}_proj.bias"] for n in "qkv")
        out = np.zeros_like(x)
        for s in range(0, t, 104):
            e = min(t, s + 104)
            for hh in range(heads):
                sl = slice(hh * hd, (hh + 1) * hd)
                att = softmax(qs[s:e, sl] @ ks[s:e, sl].T / np.sqrt(hd))
                out[s:e, sl] = att @ vs[s:e, sl]
        x = x + out @ v[q + "self_attn.out_proj.weight"].T + v[q + "self_attn.out_proj.bias"]
        h = layer_norm(x, v[q + "final_layer_norm.weight"], v[q + "final_layer_norm.bias"])
        x = x + gelu(h @ v[q + "fc1.weight"].T + v[q + "fc1.bias"]) @ v[q + "fc2.weight"].T + v[q + "fc2.bias"]
    x = layer_norm(x, v[p + "ln_post.weight"], v[p + "ln_post.bias"])
    y = gelu(x @ v[p + "proj1.weight"].T + v[p + "proj1.bias"])
    if hidden_rows:
        return y
    return y @ v[p + "proj2.weight"].T + v[p + "proj2.bias"]


def decoder_hidden(v, x, layers, q_heads, kv_heads, hd, cache=None):
    """Final-normed hidden rows of a causal pass over every input row. With `cache` (a list,
    empty at first) the rows come after the positions cached there and their keys and values
    are added to it, so a greedy decoder can go on one row at a time."""
    n = x.shape[0]
    past = cache[0][0].shape[0] if cache else 0
    inv = 1.0 / 1e6 ** (2 * np.arange(hd // 2) / hd)
    ang = (past + np.arange(n))[:, None] * inv[None]
    cos = np.concatenate([np.cos(ang)] * 2, axis=1)[:, None, :].astype(x.dtype)
    sin = np.concatenate([np.sin(ang)] * 2, axis=1)[:, None, :].astype(x.dtype)

    def rope(t):
        a, b = t[..., :hd // 2], t[..., hd // 2:]
        return np.concatenate([a, b], -1) * cos + np.concatenate([-b, a], -1) * sin

    mask = np.triu(np.full((n, past + n), -np.inf, dtype=x.dtype), past + 1)
    for i in range(layers):
        p = f"thinker.model.layers.{i}."
        h = rms_norm(x, v[p + "input_layernorm.weight"])
        q = rms_norm((h @ v[p + "self_attn.q_proj.weight"].T).reshape(n, q_heads, hd), v[p + "self_attn.q_norm.weight"])
        k = rms_norm((h @ v[p + "self_attn.k_proj.weight"].T).reshape(n, kv_heads, hd), v[p + "self_attn.k_norm.weight"])
        val = (h @ v[p + "self_attn.v_proj.weight"].T).reshape(n, kv_heads, hd)
        q, k = rope(q), rope(k)
        if cache is not None:
            if i < len(cache):
                k, val = np.concatenate([cache[i][0], k]), np.concatenate([cache[i][1], val])
                cache[i] = (k, val)
            else:
                cache.append((k, val))
        out = np.zeros((n, q_heads, hd), dtype=x.dtype)
        for hh in range(q_heads):
            g = hh // (q_heads // kv_heads)
            out[:, hh] = softmax(q[:, hh] @ k[:, g].T / np.sqrt(hd) + mask) @ val[:, g]
        x = x + out.reshape(n, -1) @ v[p + "self_attn.o_proj.weight"].T
        h = rms_norm(x, v[p + "post_attention_layernorm.weight"])
        gate, up = h @ v[p + "mlp.gate_proj.weight"].T, h @ v[p + "mlp.up_proj.weight"].T
        x = x + (gate / (1 + np.exp(-gate)) * up) @ v[p + "mlp.down_proj.weight"].T
    return rms_norm(x, v["thinker.model.norm.weight"])


# ---- models ---------------------------------------------------------------------------------
def add_encoder(m, rng, channels, d, ffn, layers, out, scale=1.0):
    p = "thinker.audio_tower."

    def w(*shape):
        return rng.standard_normal(shape) * scale / np.sqrt(np.prod(shape[1:]))

    m.mat(p + "conv2d1.weight", w(channels, 1, 3, 3))
    m.vec(p + "conv2d1.bias", w(channels, 1) [:, 0])
    m.mat(p + "conv2d2.weight", w(channels, channels, 3, 3))
    m.vec(p + "conv2d2.bias", w(channels, 1)[:, 0])
    m.mat(p + "conv2d3.weight", w(channels, channels, 3, 3))
    m.vec(p + "conv2d3.bias", w(channels, 1)[:, 0])
    m.mat(p + "conv_out.weight", w(d, channels * 16))
    for i in range(layers):
        q = f"{p}layers.{i}."
        for n in ("q", "k", "v", "out"):
            m.mat(q + f"self_attn.{n}_proj.weight", w(d, d))
            m.vec(q + f"self_attn.{n}_proj.bias", w(d, 1)[:, 0])
        for n in ("self_attn_layer_norm", "final_layer_norm"):
            m.vec(q + n + ".weight", 1 + 0.1 * rng.standard_normal(d))
            m.vec(q + n + ".bias", 0.1 * rng.standard_normal(d))
        m.mat(q + "fc1.weight", w(ffn, d))
        m.vec(q + "fc1.bias", w(ffn, 1)[:, 0])
        m.mat(q + "fc2.weight", w(d, ffn))
        m.vec(q + "fc2.bias", w(d, 1)[:, 0])
    m.vec(p + "ln_post.weight", 1 + 0.1 * rng.standard_normal(d))
    m.vec(p + "ln_post.bias", 0.1 * rng.standard_normal(d))
    m.mat(p + "proj1.weight", w(d, d))
    m.vec(p + "proj1.bias", w(d, 1)[:, 0])
    m.mat(p + "proj2.weight", w(out, d))
    m.vec(p + "proj2.bias", w(out, 1)[:, 0])


def add_decoder_layer(m, i, wq, wk, wv, wo, gate, up, down, hd, hidden, rng=None):
    p = f"thinker.model.layers.{i}."
    m.mat(p + "self_attn.q_proj.weight", wq)
    m.mat(p + "self_attn.k_proj.weight", wk)
    m.mat(p + "self_attn.v_proj.weight", wv)
    m.mat(p + "self_attn.o_proj.weight", wo)
    jitter = (lambda n: 1 + 0.1 * rng.standard_normal(n)) if rng is not None else (lambda n: np.ones(n))
    m.vec(p + "self_attn.q_norm.weight", jitter(hd))
    m.vec(p + "self_attn.k_norm.weight", jitter(hd))
    m.vec(p + "input_layernorm.weight", jitter(hidden))
    m.vec(p + "post_attention_layernorm.weight", jitter(hidden))
    m.mat(p + "mlp.gate_proj.weight", gate)
    m.mat(p + "mlp.up_proj.weight", up)
    m.mat(p + "mlp.down_proj.weight", down)


def test_audio(seconds, seed=7):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * 16000)) / 16000.0
    return (0.3 * np.sin(2 * np.pi * 440 * t) * (1 + np.sin(2 * np.pi * 3 * t)) / 2
            + 0.02 * rng.standard_normal(len(t))).astype(np.float32)


def write_mel(out):
    audio = test_audio(1.3)
    write_f32(os.path.join(out, "audio.f32"), audio)
    write_f32(os.path.join(out, "mel.f32"), log_mel(audio))


# Token chain of the known-output model: after the prompt's final line break comes the marker,
# then "Hello", " world" and the end of the turn.
CHAIN = [198, 151704, 9707, 1879, 151645]


def write_known(out, drop=()):
    """Attention contributes nothing (o_proj is zero); the first layer's MLP moves the hidden
    state from one-hot slot s to slot s + 1 of CHAIN, and the tied output layer reads it back,
    so the transcript is fixed whatever the audio."""
    rng = np.random.default_rng(1)
    hidden, hd, q_heads, kv_heads, inter = 16, 8, 2, 1, 8
    m = Model()
    add_encoder(m, rng, channels=4, d=64, ffn=64, layers=1, out=hidden)
    embed = np.zeros((VOCAB, hidden))
    for slot, tok in enumerate(CHAIN):
        embed[tok, slot] = 1.0
    m.mat("thinker.model.embed_tokens.weight", embed)
    # Input e_s normalises to 4 e_s; unit s then gives silu(4) * 4, which down_proj turns into
    # 2 (e_next - e_s): the residual becomes 2 e_next - e_s.
    gate = np.zeros((inter, hidden))
    down = np.zeros((hidden, inter))
    act = 4.0 / (1.0 + np.exp(-4.0)) * 4.0
    for s in range(len(CHAIN) - 1):
        gate[s, s] = 1.0
        down[s + 1, s] = 2.0 / act
        down[s, s] = -2.0 / act
    for i in range(2):
        wq = rng.standard_normal((q_heads * hd, hidden))
        wk = rng.standard_normal((kv_heads * hd, hidden))
        wv = rng.standard_normal((kv_heads * hd, hidden))
        add_decoder_layer(m, i, wq, wk, wv, np.zeros((hidden, q_heads * hd)), gate, gate.copy(),
                          down if i == 0 else np.zeros_like(down), hd, hidden)
    m.vec("thinker.model.norm.weight", np.ones(hidden))
    for name in drop:
        del m.raw[name]
    m.write(os.path.join(out, "model.safetensors"))
    vocab = {"\u010a": 198, "Hello": 9707, "\u0120world": 1879, "<asr_text>": 151704, "<|im_end|>": 151645}
    with open(os.path.join(out, "vocab.json"), "w") as f:
        json.dump(vocab, f)


# The two-answer model's tokens, each on a one-hot slot of the hidden state; the last hidden
# dimension carries what the decoder hears of the audio.
BRANCH_TOKENS = [198, 151704, 9707, 1879, 151645, 15216, 28374]  # "\n", marker, Hello, world, end, Good, bye
BRANCH_VOCAB = {"\u010a": 198, "<asr_text>": 151704, "Hello": 9707, "\u0120world": 1879, "<|im_end|>": 151645,
                "Good": 15216, "\u0120bye": 28374}


def greedy_text(v, mel, enc_layers, enc_heads, layers, q_heads, kv_heads, hd, vocab, cap=16):
    """The reference's greedy transcript: the text between the marker and the end token."""
    embed = v["thinker.model.embed_tokens.weight"]
    enc = encoder(v, mel, enc_layers, enc_heads)
    cache = []
    x = np.concatenate([embed[PROMPT_BEFORE], enc, embed[PROMPT_AFTER]])
    logits = decoder_hidden(v, x, layers, q_heads, kv_heads, hd, cache)[-1] @ embed.T
    tokens = []
    while len(tokens) < cap:
        top2 = np.sort(logits)[-2:]
        if top2[1] - top2[0] < 0.1 * abs(top2[1]):
            sys.exit("reference logits have a near tie")
        token = int(logits.argmax())
        if token == 151645:
            break
        tokens.append(token)
        logits = decoder_hidden(v, embed[[token]], layers, q_heads, kv_heads, hd, cache)[-1] @ embed.T
    names = {i: t for t, i in vocab.items()}
    if 151704 not in tokens:
        sys.exit("reference transcript has no marker")
    return "".join(names[t] for t in tokens[tokens.index(151704) + 1:]).replace("\u0120", " ")


def write_branching(out):
    """The decoder's first layer attends evenly to every position (its queries are zero); the
    audio rows alone give values, each row's sign on one direction of the encoder's output, so
    the attention adds to the last hidden dimension the share of rows leaning to the low tone's
    side. The first layer's MLP moves slot s to s + 1 as in the known-output model, except after
    the marker, where that dimension opens one of two gates: Hello world, or Good bye. The
    direction and its midpoint are chosen here from the two inputs' encoder rows."""
    rng = np.random.default_rng(3)
    hidden, hd, q_heads, kv_heads, inter = 16, 8, 2, 1, 8
    heard = hidden - 1
    enc_layers, enc_heads = 1, 1
    m = Model()
    add_encoder(m, rng, channels=4, d=64, ffn=64, layers=enc_layers, out=hidden)
    t = np.arange(int(1.3 * 16000)) / 16000.0
    noise = np.random.default_rng(8).standard_normal(len(t))
    inputs = [(0.3 * np.sin(2 * np.pi * 220 * t) + 0.01 * noise).astype(np.float32),
              (0.3 * np.sin(2 * np.pi * 2400 * t) + 0.01 * noise).astype(np.float32)]
    mels = [log_mel(a) for a in inputs]

    p = "thinker.audio_tower."
    rows = [encoder(m.val, mel, enc_layers, enc_heads, hidden_rows=True) for mel in mels]
    means = [r.mean(axis=0) for r in rows]
    direction = (means[0] - means[1]) / np.linalg.norm(means[0] - means[1])
    proj2 = np.zeros((hidden, rows[0].shape[1]))
    proj2[heard] = direction * 10.0
    m.mat(p + "proj2.weight", proj2)
    midpoint = float(m.val[p + "proj2.weight"][heard] @ (means[0] + means[1]) / 2)
    bias = np.zeros(hidden)
    bias[heard] = -midpoint
    m.vec(p + "proj2.bias", bias)
    for i, mel in enumerate(mels):
        lean = np.sign(encoder(m.val, mel, enc_layers, enc_heads)[:, heard])
        if lean.mean() * (1 if i == 0 else -1) < 0.5:
            sys.exit("the inputs' encoder rows do not lean apart; pick another seed")

    embed = np.zeros((VOCAB, hidden))
    for slot, tok in enumerate(BRANCH_TOKENS):
        embed[tok, slot] = 1.0
    m.mat("thinker.model.embed_tokens.weight", embed)
    wv = np.zeros((kv_heads * hd, hidden))
    wv[0, heard] = 1.0
    wo = np.zeros((hidden, q_heads * hd))
    wo[heard, 0] = 0.6
    # Each unit's down row turns its activation (the nominal one of an input e_s normalised to
    # 4 e_s) into 2 (e_next - e_s), as in the known-output model; the gates after the marker
    # read the heard dimension, steeply.
    act = 4.0 / (1.0 + np.exp(-4.0)) * 4.0
    gate, up, down = np.zeros((inter, hidden)), np.zeros((inter, hidden)), np.zeros((hidden, inter))
    moves = [(0, 1), (2, 3), (3, 4), (5, 6), (6, 4)]
    for unit, (a, b) in enumerate(moves):
        gate[unit, a] = up[unit, a] = 1.0
        down[b, unit] += 2.0 / act
        down[a, unit] -= 2.0 / act
    for unit, (sign, target) in zip((5, 6), ((1.0, 2), (-1.0, 5))):
        gate[unit, 1] = 1.0
        gate[unit, heard] = 3.0 * sign
        up[unit, 1] = 1.0
        down[target, unit] += 2.0 / act
        down[1, unit] -= 2.0 / act
    for i in range(2):
        wk = rng.standard_normal((kv_heads * hd, hidden))
        first = i == 0
        add_decoder_layer(m, i, np.zeros((q_heads * hd, hidden)), wk, wv if first else np.zeros_like(wv),
                          wo if first else np.zeros_like(wo), gate, up, down if first else np.zeros_like(down), hd,
                          hidden)
    m.vec("thinker.model.norm.weight", np.ones(hidden))
    m.write(os.path.join(out, "model.safetensors"))
    with open(os.path.join(out, "vocab.json"), "w") as f:
        json.dump(BRANCH_VOCAB, f)

    texts = [greedy_text(m.val, mel, enc_layers, enc_heads, 2, q_heads, kv_heads, hd, BRANCH_VOCAB) for mel in mels]
    if texts[0] == texts[1]:
        sys.exit("the two inputs have one transcript")
    for i, audio in enumerate(inputs):
        write_f32(os.path.join(out, f"audio{i + 1}.f32"), audio)
    with open(os.path.join(out, "expected.txt"), "w") as f:
        f.write("\n".join(texts) + "\n")


def write_random(out):
    """ref.txt: line 1 frames, audio tokens, teacher-forced steps; line 2 the teacher tokens;
    line 3 the reference's greedy choice at each of the steps + 1 logits rows."""
    rng = np.random.default_rng(2)
    hidden, hd, q_heads, kv_heads, inter, layers = 64, 16, 4, 2, 96, 2
    enc_layers, enc_heads = 2, 2
    m = Model()
    add_encoder(m, rng, channels=8, d=128, ffn=192, layers=enc_layers, out=hidden)
    m.mat("thinker.model.embed_tokens.weight", rng.standard_normal((VOCAB, hidden)) * 0.5)

    def w(*shape):
        return rng.standard_normal(shape) / np.sqrt(shape[1])

    for i in range(layers):
        add_decoder_layer(m, i, w(q_heads * hd, hidden), w(kv_heads * hd, hidden), w(kv_heads * hd, hidden),
                          w(hidden, q_heads * hd), w(inter, hidden), w(inter, hidden), w(hidden, inter), hd, hidden,
                          rng)
    m.vec("thinker.model.norm.weight", 1 + 0.1 * rng.standard_normal(hidden))
    m.write(os.path.join(out, "model.safetensors"))
    with open(os.path.join(out, "vocab.json"), "w") as f:
        json.dump({"\u010a": 198}, f)

    v = m.val
    audio = test_audio(1.3)
    mel = log_mel(audio)
    enc = encoder(v, mel, enc_layers, enc_heads)
    embed = v["thinker.model.embed_tokens.weight"]
    teacher = [int(t) for t in rng.integers(0, VOCAB, 5)]
    x = np.concatenate([embed[PROMPT_BEFORE], enc, embed[PROMPT_AFTER], embed[teacher]])
    h = decoder_hidden(v, x, layers, q_heads, kv_heads, hd)
    first = len(PROMPT_BEFORE) + enc.shape[0] + len(PROMPT_AFTER) - 1
    logits = h[first:] @ embed.T
    top2 = np.sort(logits, axis=1)[:, -2:]
    # The engine must make the same greedy choices; a near tie would make that a coin toss.
    if np.any(top2[:, 1] - top2[:, 0] < 1e-3 * np.abs(logits).max()):
        sys.exit("reference logits have a near tie; pick another seed")
    write_f32(os.path.join(out, "audio.f32"), audio)
    write_f32(os.path.join(out, "mel.f32"), mel)
    write_f32(os.path.join(out, "enc.f32"), enc)
    write_f32(os.path.join(out, "logits.f32"), logits)
    with open(os.path.join(out, "ref.txt"), "w") as f:
        f.write(f"{mel.shape[1]} {enc.shape[0]} {len(teacher)}\n")
        f.write(" ".join(map(str, teacher)) + "\n")
        f.write(" ".join(str(int(i)) for i in logits.argmax(axis=1)) + "\n")


# ---- the reference pass on a model on disk (the speech engine's benchmark) -----------------
class MappedModel:
    """The tensors of a safetensors file, widened to float32 when first asked for and kept."""

    def __init__(self, path):
        with open(path, "rb") as f:
            size = struct.unpack("<Q", f.read(8))[0]
            self.header = json.loads(f.read(size))
        self.data = np.memmap(path, dtype=np.uint8, mode="r", offset=8 + size)
        self.cache = {}

    def __getitem__(self, name):
        if name not in self.cache:
            h = self.header[name]
            raw = self.data[h["data_offsets"][0]:h["data_offsets"][1]]
            if h["dtype"] == "BF16":
                a = (raw.view(np.uint16).astype(np.uint32) << 16).view(np.float32)
            else:
                a = np.array(raw.view(np.float32))
            self.cache[name] = a.reshape(h["shape"])
        return self.cache[name]

    def forget(self, prefix):
        self.cache = {k: a for k, a in self.cache.items() if not k.startswith(prefix)}


def run_reference(folder, tokens):
    """Times mel, encoder, prefill and greedy decoding of folder/audio.f32 through the reference
    pass in float32 (decoding stops at the end tokens or after `tokens` tokens, as the engine's
    cap does); compares the engine's encoder rows (engine_enc.f32) and first logits
    (engine_logits.f32) when they are there. Prints "name: value" lines."""
    import resource
    import time

    v = MappedModel(os.path.join(folder, "model.safetensors"))
    names = v.header.keys()
    layers = len({n.split(".")[3] for n in names if n.startswith("thinker.model.layers.")})
    enc_layers = len({n.split(".")[3] for n in names if n.startswith("thinker.audio_tower.layers.")})
    hd = v.header["thinker.model.layers.0.self_attn.q_norm.weight"]["shape"][0]
    q_heads = v.header["thinker.model.layers.0.self_attn.q_proj.weight"]["shape"][0] // hd
    kv_heads = v.header["thinker.model.layers.0.self_attn.k_proj.weight"]["shape"][0] // hd
    enc_heads = v.header["thinker.audio_tower.layers.0.self_attn.q_proj.weight"]["shape"][0] // 64
    audio = np.fromfile(os.path.join(folder, "audio.f32"), dtype=np.float32)

    t0 = time.perf_counter()
    mel = log_mel(audio).astype(np.float32)
    t1 = time.perf_counter()
    enc = encoder(v, mel, enc_layers, enc_heads).astype(np.float32)
    t2 = time.perf_counter()
    v.forget("thinker.audio_tower.")
    embed = v["thinker.model.embed_tokens.weight"]
    cache = []
    x = np.concatenate([embed[PROMPT_BEFORE], enc, embed[PROMPT_AFTER]])
    logits = decoder_hidden(v, x, layers, q_heads, kv_heads, hd, cache)[-1] @ embed.T
    first_logits = logits
    t3 = time.perf_counter()
    examined = 1
    token = int(logits.argmax())
    while examined < tokens and token not in (151643, 151645):
        logits = decoder_hidden(v, embed[[token]], layers, q_heads, kv_heads, hd, cache)[-1] @ embed.T
        token = int(logits.argmax())
        examined += 1
    t4 = time.perf_counter()

    seconds = len(audio) / 16000.0
    print(f"mel: {1000 * (t1 - t0):.0f} ms")
    print(f"encoder: {1000 * (t2 - t1):.0f} ms")
    print(f"prefill: {1000 * (t3 - t2):.0f} ms")
    print(f"decoded_tokens: {examined}")
    print(f"per_token: {1000 * (t4 - t3) / max(1, examined - 1):.1f} ms")
    print(f"real_time_factor: {(t4 - t0) / seconds:.3f}")
    print(f"peak_rss: {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024} MB")

    def relative(path, ref):
        got = np.fromfile(path, dtype=np.float32).reshape(ref.shape)
        return float(np.abs(got - ref).max() / np.abs(ref).max()), got

    if os.path.exists(os.path.join(folder, "engine_enc.f32")):
        err, _ = relative(os.path.join(folder, "engine_enc.f32"), enc)
        print(f"engine_encoder_rows_relative_error: {err:.2e} ({enc.shape[0]} rows)")
    if os.path.exists(os.path.join(folder, "engine_logits.f32")):
        err, got = relative(os.path.join(folder, "engine_logits.f32"), first_logits)
        same = int(got.argmax()) == int(first_logits.argmax())
        print(f"engine_first_logits_relative_error: {err:.2e}, same greedy token: {'yes' if same else 'NO'}")


def main():
    kind, out = sys.argv[1], sys.argv[2]
    if kind == "reference":
        run_reference(out, int(sys.argv[3]))
        return
    os.makedirs(out, exist_ok=True)
    if kind == "known":
        write_known(out, sys.argv[3:])
    else:
        {"mel": write_mel, "random": write_random, "branching": write_branching}[kind](out)


if __name__ == "__main__":
    main()
