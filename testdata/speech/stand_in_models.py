# Stand-in speaker models with the real ones' tensor names and shapes, for tests and the
# speech benchmark: python3 stand_in_models.py OUT_DIR good|renamed
#
# Segmentation ("input" [1, 1, 160000] -> "output" [1, 589, 7]): the mean energy of 589 frames
# of 270 samples against 1e-4 decides class 1 (speech) or class 0; the other five classes never
# win. With "renamed" the output is called "logits" instead, for the missing-output case.
# Embedding ("feats" [1, T, 80] -> "embs" [1, 512]): the mean square of each feature bin over
# the frames, projected by a fixed random 80 x 512 matrix.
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
    [helper.make_node("Mul", ["feats", "feats"], ["sq"]),
     helper.make_node("ReduceMean", ["sq"], ["spread"], axes=[1], keepdims=0),
     helper.make_node("MatMul", ["spread", "projection"], ["embs"])],
    "embedding",
    [helper.make_tensor_value_info("feats", TensorProto.FLOAT, [1, "T", 80])],
    [helper.make_tensor_value_info("embs", TensorProto.FLOAT, [1, 512])],
    [const("projection", rng.standard_normal((80, 512)).astype(np.float32))])
for graph, name in ((seg, "segmentation-3.0.onnx"), (emb, "wespeaker_en_voxceleb_CAM++.onnx")):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, out_dir + "/" + name)
