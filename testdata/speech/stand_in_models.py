# Stand-in speaker models with the real ones' tensor names and shapes, for tests and the
# speech benchmark: python3 stand_in_models.py OUT_DIR good|renamed
#
# Segmentation ("input" [1, 1, 160000] -> "output" [1, 589, 7]): the mean energy of 589 frames
# of 270 samples against 1e-4 decides class 1 (speech) or class 0; the other five classes never
# win. With "renamed" the output is called "logits" instead, for the missing-output case.
# Embedding ("feats" [1, T, 80] -> "embs" [1, 512]): a voice print that depends on the voice.
# The features arrive with each bin's mean removed, so the loud frames (those above the mean
# level) are averaged, weighted by how loud they are: the bins where this voice puts its energy
# (its pitch harmonics and formants) stand out. The positive part of that spectral shape,
# centred, is projected by a fixed random 80 x 512 matrix (which keeps cosine distances). Two
# sentences of one espeak-ng voice land within about 0.15 of each other, a male and a female
# voice about 0.7 apart.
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
emb = helper.make_graph(
    [helper.make_node("ReduceMean", ["feats"], ["level"], axes=[2], keepdims=1),
     helper.make_node("Relu", ["level"], ["weight"]),
     helper.make_node("Mul", ["feats", "weight"], ["weighted"]),
     helper.make_node("ReduceMean", ["weighted"], ["num"], axes=[1], keepdims=0),
     helper.make_node("ReduceMean", ["weight"], ["den"], axes=[1], keepdims=0),
     helper.make_node("Add", ["den", "eps"], ["den_safe"]),
     helper.make_node("Div", ["num", "den_safe"], ["shape"]),
     helper.make_node("Relu", ["shape"], ["peaks"]),
     helper.make_node("ReduceMean", ["peaks"], ["peak_mean"], axes=[1], keepdims=1),
     helper.make_node("Sub", ["peaks", "peak_mean"], ["centred"]),
     helper.make_node("MatMul", ["centred", "projection"], ["embs"])],
    "embedding",
    [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", 80])],
    [helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, 512])],
    [const("projection", rng.standard_normal((80, 512)).astype(np.float32)),
     const("eps", np.array(1e-6, np.float32))])
for graph, name in ((seg, "segmentation-3.0.onnx"), (emb, "wespeaker_en_voxceleb_CAM++.onnx")):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, out_dir + "/" + name)
