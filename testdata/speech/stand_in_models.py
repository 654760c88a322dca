# Stand-in speaker models with the real ones' tensor names and shapes, for tests and the
# speech benchmark: python3 stand_in_models.py OUT_DIR good|renamed
#
# Segmentation ("input" [1, 1, 160000] -> "output" [1, 589, 7]): the mean energy of 589 frames
# of 270 samples against 1e-4 decides class 1 (speech) or class 0; the other five classes never
# win. With "renamed" the output is called "logits" instead, for the missing-output case.
# Embedding ("feats" [1, T, 80] -> "embs" [1, 512]): a voice print that follows the pitch. The
# features arrive with each bin's mean removed, which takes away the average spectrum, but not
# the ripple that a voice's harmonics draw across the bins of each voiced frame: between about
# 300 Hz and 1.6 kHz (bins 15 to 45) a high voice's harmonics lie several bins apart, a low
# voice's closer than the bins resolve. The loudness-weighted mean of the squared second
# difference across those bins, as a logarithm, is mapped by a sigmoid (centred at 0.5) onto an
# angle between 0 and 180 degrees, and that point of a circle is placed in 512 dimensions by two
# orthonormal rows (which keep cosine distances). Sentences of an espeak-ng voice at pitch 20
# fall within about 0.2 of each other, those at pitch 80 too, and the two are more than 1 apart;
# cuts shorter than about 0.15 s carry too little ripple to be told apart.
import sys, numpy as np, onnx
from onnx import helper, TensorProto, numpy_helper
out_dir, variant = sys.argv[1], sys.argv[2]
def const(name, array):
    return numpy_helper.from_array(np.asarray(array), name)
seg_out = "output" if variant == "good" else "logits"
seg = helper.make_graph(
    [helper.make_node("Slice", ["input", "starts", "ends", "axes"], ["head"]),
     helper.make_node("Reshape", ["head", "frames_shape"], ["frames"]),
     helper.make_node("Mul", ["frames", "frames"], ["sq"]),
     helper.make_node("ReduceMean", ["sq"], ["energy"], axes=[2], keepdims=1),
     helper.make_node("Sub", ["energy", "floor"], ["speech"]),
     helper.make_node("Sub", ["floor", "energy"], ["silence"]),
     helper.make_node("Mul", ["energy", "zero"], ["z"]),
     helper.make_node("Sub", ["z", "ten"], ["other"]),
     helper.make_node("Concat", ["silence", "speech", "other", "other", "other", "other", "other"], [seg_out], axis=2)],
    "segmentation",
    [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 1, 160000])],
    [helper.make_tensor_value_info(seg_out, TensorProto.FLOAT, [1, 589, 7])],
    [const("starts", np.array([0], np.int64)), const("ends", np.array([589 * 270], np.int64)),
     const("axes", np.array([2], np.int64)), const("frames_shape", np.array([1, 589, 270], np.int64)),
     const("floor", np.array(1e-4, np.float32)), const("zero", np.array(0, np.float32)),
     const("ten", np.array(10, np.float32))])
rng = np.random.default_rng(1234)
rows, _ = np.linalg.qr(rng.standard_normal((512, 2)))
emb = helper.make_graph(
    [helper.make_node("ReduceMean", ["feats"], ["level"], axes=[2], keepdims=1),
     helper.make_node("Relu", ["level"], ["weight"]),
     helper.make_node("Slice", ["feats", "lo_starts", "lo_ends", "bin_axis"], ["below"]),
     helper.make_node("Slice", ["feats", "mid_starts", "mid_ends", "bin_axis"], ["mid"]),
     helper.make_node("Slice", ["feats", "hi_starts", "hi_ends", "bin_axis"], ["above"]),
     helper.make_node("Add", ["below", "above"], ["sides"]),
     helper.make_node("Mul", ["mid", "two"], ["mid2"]),
     helper.make_node("Sub", ["sides", "mid2"], ["curve"]),
     helper.make_node("Mul", ["curve", "curve"], ["curve_sq"]),
     helper.make_node("ReduceMean", ["curve_sq"], ["ripple"], axes=[2], keepdims=1),
     helper.make_node("Mul", ["ripple", "weight"], ["weighted"]),
     helper.make_node("ReduceMean", ["weighted"], ["num"], axes=[1], keepdims=0),
     helper.make_node("ReduceMean", ["weight"], ["den"], axes=[1], keepdims=0),
     helper.make_node("Add", ["num", "eps"], ["num_safe"]),
     helper.make_node("Add", ["den", "eps"], ["den_safe"]),
     helper.make_node("Div", ["num_safe", "den_safe"], ["mean_ripple"]),
     helper.make_node("Log", ["mean_ripple"], ["log_ripple"]),
     helper.make_node("Sub", ["log_ripple", "centre"], ["offset"]),
     helper.make_node("Mul", ["offset", "steepness"], ["z"]),
     helper.make_node("Sigmoid", ["z"], ["fraction"]),
     helper.make_node("Mul", ["fraction", "pi"], ["angle"]),
     helper.make_node("Cos", ["angle"], ["x"]),
     helper.make_node("Sin", ["angle"], ["y"]),
     helper.make_node("Concat", ["x", "y"], ["point"], axis=1),
     helper.make_node("MatMul", ["point", "projection"], ["embs"])],
    "embedding",
    [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", 80])],
    [helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, 512])],
    [const("projection", rows.T.astype(np.float32)),
     const("lo_starts", np.array([14], np.int64)), const("lo_ends", np.array([44], np.int64)),
     const("mid_starts", np.array([15], np.int64)), const("mid_ends", np.array([45], np.int64)),
     const("hi_starts", np.array([16], np.int64)), const("hi_ends", np.array([46], np.int64)),
     const("bin_axis", np.array([2], np.int64)),
     const("two", np.array(2, np.float32)), const("eps", np.array(1e-6, np.float32)),
     const("centre", np.array(0.5, np.float32)), const("steepness", np.array(6, np.float32)),
     const("pi", np.array(np.pi, np.float32))])
for graph, name in ((seg, "segmentation-3.0.onnx"), (emb, "wespeaker_en_voxceleb_CAM++.onnx")):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, out_dir + "/" + name)
