#!/usr/bin/python3
"""Turns a TF.js layers model of the slim residual-dense super-resolution network into a frozen
GraphDef that OpenCV's dnn_superres runs with its "edsr" (three-channel) path.

Input: the layers model's JSON (Keras "Functional" topology and a weights manifest) and its
weight shard. The network takes RGB in 0..255 and gives RGB in 0..255; OpenCV hands it BGR, so
the first convolution's input channels and the last one's output channels are reversed in the
weights, and the graph works in BGR end to end.

Keras layers become plain TensorFlow ops OpenCV 4.6's importer knows: Conv2D + BiasAdd, Relu,
ConcatV2, Add, and UpSampling2D as the Shape / StridedSlice / Mul / ResizeNearestNeighbor group
that the importer folds into a resize by a factor.

Needs only Debian's python3-protobuf, python3-numpy and protoc (graph.proto beside this file).
"""

import argparse
import json
import os
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from convert_centernet import ConvertError, load_proto_module, read_weights  # noqa: E402

INPUT = "input"
# OpenCV's three-channel super-resolution path takes this mean (of the DIV2K pictures, BGR) off
# its input and adds it to the network's output; the graph puts it back first and takes it off
# last, so the network itself sees and gives plain 0..255 pictures.
DIV2K_MEAN_BGR = np.array([103.1545782, 111.561547, 114.35629928], np.float32)


class Builder:
    def __init__(self, pb):
        self.pb = pb
        self.graph = pb.GraphDef()

    def node(self, name, op, inputs=(), **attrs):
        n = self.graph.node.add()
        n.name = name
        n.op = op
        n.input.extend(inputs)
        for key, value in attrs.items():
            n.attr[key].CopyFrom(value)
        return n

    def float_type(self):
        value = self.pb.AttrValue()
        value.type = self.pb.DT_FLOAT
        return value

    def const(self, name, array):
        value = self.pb.AttrValue()
        tensor = value.tensor
        for d in array.shape:
            tensor.tensor_shape.dim.add().size = int(d)
        if array.dtype == np.float32:
            tensor.dtype = self.pb.DT_FLOAT
            tensor.tensor_content = array.astype("<f4").tobytes()
        else:
            # OpenCV 4.6's importer reads integer constants from int_val only.
            tensor.dtype = self.pb.DT_INT32
            tensor.int_val.extend(int(v) for v in array.flatten())
        dtype = self.pb.AttrValue()
        dtype.type = tensor.dtype
        return self.node(name, "Const", value=value, dtype=dtype)

    def strings(self, key_values):
        out = {}
        for key, text in key_values.items():
            value = self.pb.AttrValue()
            value.s = text.encode()
            out[key] = value
        return out

    def ints(self, values):
        value = self.pb.AttrValue()
        value.list.i.extend(values)
        return value

    def int_attr(self, number):
        value = self.pb.AttrValue()
        value.i = number
        return value


def layer_inputs(layer):
    nodes = layer.get("inbound_nodes") or []
    if not nodes:
        return []
    return [entry[0] for entry in nodes[0]]


def convert(json_path, out_path):
    with open(json_path) as f:
        model = json.load(f)
    if model.get("format") != "layers-model":
        raise ConvertError("%s is not a layers model" % json_path)
    config = model["modelTopology"]["model_config"]["config"]
    layers = config["layers"]
    weights = read_weights(model, os.path.dirname(json_path))
    outputs = [entry[0] for entry in config["output_layers"]]
    if len(outputs) != 1:
        raise ConvertError("expected one output, found %d" % len(outputs))

    convs = [l["config"]["name"] for l in layers if l["class_name"] == "Conv2D"]
    first_conv = next(l["config"]["name"] for l in layers
                      if l["class_name"] == "Conv2D" and layer_inputs(l) == [config["input_layers"][0][0]])
    last_conv = outputs[0]
    if last_conv not in convs:
        raise ConvertError("the output %s is not a convolution" % last_conv)

    with tempfile.TemporaryDirectory() as work:
        pb = load_proto_module(work)
        b = Builder(pb)
        names = {}
        for layer in layers:
            kind = layer["class_name"]
            cfg = layer["config"]
            name = cfg["name"]
            inputs = [names[i] for i in layer_inputs(layer)]
            if kind == "InputLayer":
                b.node(INPUT, "Placeholder", dtype=b.float_type())
                b.const(INPUT + "/mean", DIV2K_MEAN_BGR)
                b.node(INPUT + "/with_mean", "Add", [INPUT, INPUT + "/mean"], T=b.float_type())
                names[name] = INPUT + "/with_mean"
            elif kind == "Conv2D":
                if cfg.get("dilation_rate", [1, 1]) != [1, 1] or cfg["strides"] != [1, 1]:
                    raise ConvertError("%s: only plain unit-stride convolutions are supported" % name)
                kernel = weights[name + "/kernel"].astype(np.float32)
                bias = weights[name + "/bias"].astype(np.float32) if cfg["use_bias"] else None
                if name == first_conv:
                    kernel = kernel[:, :, ::-1, :]  # takes BGR
                if name == last_conv:
                    kernel = kernel[:, :, :, ::-1]  # gives BGR
                    if bias is not None:
                        bias = bias[::-1]
                b.const(name + "/kernel", np.ascontiguousarray(kernel))
                conv_name = name + "/conv" if bias is not None else name
                b.node(conv_name, "Conv2D", [inputs[0], name + "/kernel"], T=b.float_type(),
                       strides=b.ints([1, 1, 1, 1]),
                       **b.strings({"padding": cfg["padding"].upper(), "data_format": "NHWC"}))
                out = conv_name
                if bias is not None:
                    b.const(name + "/bias", np.ascontiguousarray(bias))
                    b.node(name, "BiasAdd", [conv_name, name + "/bias"], T=b.float_type(),
                           **b.strings({"data_format": "NHWC"}))
                    out = name
                activation = cfg.get("activation", "linear")
                if activation == "relu":
                    b.node(name + "/relu", "Relu", [out], T=b.float_type())
                    out = name + "/relu"
                elif activation != "linear":
                    raise ConvertError("%s: activation %s is not supported" % (name, activation))
                names[name] = out
            elif kind == "Activation":
                if cfg["activation"] != "relu":
                    raise ConvertError("%s: activation %s is not supported" % (name, cfg["activation"]))
                b.node(name, "Relu", inputs, T=b.float_type())
                names[name] = name
            elif kind == "Concatenate":
                if cfg.get("axis", -1) not in (3, -1):
                    raise ConvertError("%s: only channel concatenation is supported" % name)
                b.const(name + "/axis", np.array(3, np.int32))
                concat = b.node(name, "ConcatV2", inputs + [name + "/axis"], T=b.float_type())
                concat.attr["N"].CopyFrom(b.int_attr(len(inputs)))
                concat.attr["Tidx"].type = pb.DT_INT32
                names[name] = name
            elif kind == "Add":
                if len(inputs) != 2:
                    raise ConvertError("%s: only two-input additions are supported" % name)
                b.node(name, "Add", inputs, T=b.float_type())
                names[name] = name
            elif kind == "UpSampling2D":
                if cfg.get("interpolation", "nearest") != "nearest":
                    raise ConvertError("%s: only nearest upsampling is supported" % name)
                size = cfg["size"]
                # What Keras writes for UpSampling2D, which OpenCV folds into one resize.
                b.node(name + "/Shape", "Shape", [inputs[0]], T=b.float_type())
                b.const(name + "/begin", np.array([1], np.int32))
                b.const(name + "/end", np.array([3], np.int32))
                b.const(name + "/step", np.array([1], np.int32))
                sl = b.node(name + "/strided_slice", "StridedSlice",
                            [name + "/Shape", name + "/begin", name + "/end", name + "/step"])
                sl.attr["T"].type = pb.DT_INT32
                sl.attr["Index"].type = pb.DT_INT32
                b.const(name + "/factors", np.array(size, np.int32))
                mul = b.node(name + "/mul", "Mul", [name + "/strided_slice", name + "/factors"])
                mul.attr["T"].type = pb.DT_INT32
                b.node(name, "ResizeNearestNeighbor", [inputs[0], name + "/mul"], T=b.float_type())
                names[name] = name
            else:
                raise ConvertError("%s: layer type %s is not supported" % (name, kind))

        b.const("output/mean", -DIV2K_MEAN_BGR)
        b.node("output", "Add", [names[last_conv], "output/mean"], T=b.float_type())

        with open(out_path, "wb") as f:
            f.write(b.graph.SerializeToString())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model_json")
    parser.add_argument("output_pb")
    args = parser.parse_args()
    try:
        convert(args.model_json, args.output_pb)
    except (ConvertError, KeyError, OSError, ValueError) as error:
        print("convert_esrgan_slim: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
