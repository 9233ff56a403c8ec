#!/usr/bin/python3
"""Turns the TF.js CenterNet-MobileNetV3 graph model into a frozen GraphDef for OpenCV's dnn.

Input: the graph model's JSON (modelTopology = GraphDef in protobuf-JSON form, weightsManifest)
and its weight shards. Output: a binary GraphDef holding only what the two network outputs need
(the class heatmap tower_0/Sigmoid and the box extents tower_0/mul), with every Const filled and
the TF.js-fused convolutions split back into ops that OpenCV 4.6's TensorFlow importer knows.

Needs only Debian's python3-protobuf, python3-numpy and protoc (for graph.proto beside this file).
"""

import argparse
import importlib
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

OUTPUTS = ["tower_0/Sigmoid", "tower_0/mul"]
HERE = os.path.dirname(os.path.abspath(__file__))

# Activations that may follow the bias inside a fused convolution, mapped to plain ops.
SIMPLE_ACTIVATIONS = {"Relu", "Relu6", "Elu", "Sigmoid", "Tanh", "LeakyRelu"}
CONV_ATTRS = {"T", "strides", "padding", "data_format", "dilations", "explicit_paddings"}


class ConvertError(Exception):
    pass


def load_proto_module(workdir):
    """Compiles graph.proto with protoc and imports the generated module."""
    subprocess.run(["protoc", "-I" + HERE, "--python_out=" + workdir,
                    os.path.join(HERE, "graph.proto")], check=True)
    sys.path.insert(0, workdir)
    return importlib.import_module("graph_pb2")


def read_weights(model_json, model_dir):
    """Returns {name: numpy array} with every quantised tensor restored to its original type."""
    weights = {}
    for group in model_json["weightsManifest"]:
        data = b"".join(open(os.path.join(model_dir, p), "rb").read() for p in group["paths"])
        offset = 0
        for spec in group["weights"]:
            shape = [int(d) for d in spec["shape"]]
            count = int(np.prod(shape)) if shape else 1
            quant = spec.get("quantization")
            if quant:
                qtype = quant["dtype"]
                if qtype == "float16":
                    raw = np.frombuffer(data, np.float16, count, offset)
                    value = raw.astype(np.float32)
                    offset += count * 2
                elif qtype in ("uint8", "uint16"):
                    dt = np.uint8 if qtype == "uint8" else np.uint16
                    raw = np.frombuffer(data, dt, count, offset)
                    value = (raw.astype(np.float32) * np.float32(quant["scale"])
                             + np.float32(quant["min"]))
                    offset += count * raw.itemsize
                else:
                    raise ConvertError("unsupported quantisation %s of %s" % (qtype, spec["name"]))
                if spec["dtype"] == "int32":
                    value = np.rint(value).astype(np.int32)
            else:
                dt = {"float32": np.float32, "int32": np.int32}.get(spec["dtype"])
                if dt is None:
                    raise ConvertError("unsupported weight type %s of %s" % (spec["dtype"], spec["name"]))
                value = np.frombuffer(data, dt, count, offset).copy()
                offset += count * 4
            if offset > len(data):
                raise ConvertError("weight data ends before %s" % spec["name"])
            weights[spec["name"]] = value.reshape(shape)
    return weights


def needed_nodes(nodes_by_name, outputs):
    seen, stack = set(), list(outputs)
    while stack:
        name = stack.pop().lstrip("^").split(":")[0]
        if name in seen:
            continue
        if name not in nodes_by_name:
            raise ConvertError("graph has no node %s" % name)
        seen.add(name)
        stack.extend(nodes_by_name[name].input)
    return seen


def fill_const(pb, node, weights):
    if node.name not in weights:
        raise ConvertError("no weights for constant %s" % node.name)
    value = weights[node.name]
    tensor = node.attr["value"].tensor
    del tensor.tensor_shape.dim[:]
    for d in value.shape:
        tensor.tensor_shape.dim.add().size = int(d)
    if value.dtype == np.float32:
        tensor.dtype = pb.DT_FLOAT
        tensor.tensor_content = value.astype("<f4").tobytes()
    elif value.dtype == np.int32:
        # OpenCV 4.6's importer reads integer constants (axes, sizes) from int_val only.
        tensor.dtype = pb.DT_INT32
        tensor.int_val.extend(int(v) for v in value.flatten())
    else:
        raise ConvertError("unsupported constant type %s of %s" % (value.dtype, node.name))


def clean_attrs(node):
    for key in [k for k in node.attr if k.startswith("_")]:
        del node.attr[key]
    node.device = ""


def split_fused(pb, node):
    """_FusedConv2D / FusedDepthwiseConv2dNative -> conv, BiasAdd, activation (name kept last)."""
    ops = [s.decode() for s in node.attr["fused_ops"].list.s]
    base_op = "Conv2D" if node.op == "_FusedConv2D" else "DepthwiseConv2dNative"
    if not ops or ops[0] != "BiasAdd" or len(ops) > 2 or (len(ops) == 2 and ops[1] not in SIMPLE_ACTIVATIONS):
        raise ConvertError("unsupported fusion %s in %s" % (ops, node.name))
    if len(node.input) != 3:
        raise ConvertError("fused op %s has %d inputs, expected 3" % (node.name, len(node.input)))
    conv = pb.NodeDef(name=node.name + "/conv", op=base_op, input=list(node.input[:2]))
    for key in CONV_ATTRS:
        if key in node.attr:
            conv.attr[key].CopyFrom(node.attr[key])
    last_name = node.name if len(ops) == 1 else node.name + "/bias"
    bias = pb.NodeDef(name=last_name, op="BiasAdd", input=[conv.name, node.input[2]])
    bias.attr["T"].CopyFrom(node.attr["T"])
    if "data_format" in node.attr:
        bias.attr["data_format"].CopyFrom(node.attr["data_format"])
    out = [conv, bias]
    if len(ops) == 2:
        act = pb.NodeDef(name=node.name, op=ops[1], input=[bias.name])
        act.attr["T"].CopyFrom(node.attr["T"])
        if ops[1] == "LeakyRelu":
            act.attr["alpha"].f = node.attr["leakyrelu_alpha"].f
        out.append(act)
    return out


def convert(json_path, out_path):
    from google.protobuf import json_format

    model_dir = os.path.dirname(os.path.abspath(json_path))
    with open(json_path, "r", encoding="utf-8") as f:
        model = json.load(f)
    if "modelTopology" not in model or "weightsManifest" not in model:
        raise ConvertError("%s is not a TF.js graph model" % json_path)
    with tempfile.TemporaryDirectory() as work:
        pb = load_proto_module(work)
        graph = pb.GraphDef()
        json_format.ParseDict(model["modelTopology"], graph, ignore_unknown_fields=True)
        weights = read_weights(model, model_dir)

        by_name = {n.name: n for n in graph.node}
        keep = needed_nodes(by_name, OUTPUTS)
        result = pb.GraphDef()
        result.versions.CopyFrom(graph.versions)
        for node in graph.node:  # TF.js keeps the graph in topological order; so do we
            if node.name not in keep:
                continue
            clean_attrs(node)
            if node.op == "Const":
                fill_const(pb, node, weights)
                result.node.add().CopyFrom(node)
            elif node.op in ("_FusedConv2D", "FusedDepthwiseConv2dNative"):
                for part in split_fused(pb, node):
                    result.node.add().CopyFrom(part)
            else:
                result.node.add().CopyFrom(node)
        for name in ("tower_0/keypoints", "tower_0/wh"):
            if name in by_name:
                ident = by_name[name]
                clean_attrs(ident)
                result.node.add().CopyFrom(ident)

        tmp = out_path + ".tmp"
        with open(tmp, "wb") as f:
            f.write(result.SerializeToString())
        os.replace(tmp, out_path)
    return len(result.node)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model_json", help="centernet.json of the TF.js graph model")
    parser.add_argument("output", help="frozen GraphDef to write (.pb)")
    args = parser.parse_args()
    try:
        count = convert(args.model_json, args.output)
    except (ConvertError, OSError, ValueError, KeyError, subprocess.CalledProcessError) as e:
        print("convert_centernet: %s" % e, file=sys.stderr)
        return 1
    print("convert_centernet: wrote %s (%d nodes)" % (args.output, count))
    return 0


if __name__ == "__main__":
    sys.exit(main())
