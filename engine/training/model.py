"""The line recognizer in torch for training, and its export to the numpy
weights the worker reads (batch norms folded into their convolutions)."""

import json
import os

import numpy as np
import torch
from torch import nn

from kelsa_engine.line_model import LINE_HEIGHT, MODEL_NAME, WIDTH_REDUCTION, WIDTH_STRETCH

# (name, out channels, pool (height, width)); 3x3 convolutions throughout.
CONVS = (("c1", 16, (2, 2)), ("c2", 32, (2, 2)), ("c3", 64, (1, 1)), ("c4", 64, (2, 1)), ("c5", 96, (2, 1)))
PROJ = 192
HIDDEN = 160
LSTM_LAYERS = 2


class LineNet(nn.Module):
    def __init__(self, classes):
        super().__init__()
        layers = []
        cin = 1
        for _, cout, pool in CONVS:
            layers.append(nn.Sequential(nn.Conv2d(cin, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout),
                                        nn.ReLU(inplace=True)))
            layers.append(nn.MaxPool2d(pool) if pool != (1, 1) else nn.Identity())
            cin = cout
        self.cnn = nn.Sequential(*layers)
        feat_h = LINE_HEIGHT
        for _, _, pool in CONVS:
            feat_h //= pool[0]
        self.proj = nn.Linear(cin * feat_h, PROJ)
        self.drop = nn.Dropout(0.15)
        self.lstm = nn.LSTM(PROJ, HIDDEN, num_layers=LSTM_LAYERS, bidirectional=True, dropout=0.2, batch_first=True)
        self.out = nn.Linear(2 * HIDDEN, classes)

    def forward(self, x, lengths):
        """x: (N, 1, H, W); lengths: frames per line. Returns (N, T, classes) logits."""
        f = self.cnn(x)
        n, c, h, t = f.shape
        seq = f.permute(0, 3, 1, 2).reshape(n, t, c * h)
        seq = self.drop(torch.relu(self.proj(seq)))
        packed = nn.utils.rnn.pack_padded_sequence(seq, lengths.cpu(), batch_first=True, enforce_sorted=False)
        out, _ = self.lstm(packed)
        out, _ = nn.utils.rnn.pad_packed_sequence(out, batch_first=True, total_length=t)
        return self.out(self.drop(out))


def load_exported(folder):
    """The network as exported to folder, and its alphabet, ready to train on.

    The batch norms were folded into the convolutions: they come back as
    identities carrying the folded bias, and stay frozen (`freeze_norms`),
    so that the network starts exactly where the shipped weights read.
    """
    with open(os.path.join(folder, MODEL_NAME + ".json"), encoding="utf-8") as f:
        card = json.load(f)
    with np.load(os.path.join(folder, MODEL_NAME + ".npz")) as npz:
        weights = {k: torch.from_numpy(npz[k].astype(np.float32)) for k in npz.files}
    net = LineNet(len(card["alphabet"]) + 1)
    convs = [m for m in net.cnn if isinstance(m, nn.Sequential)]
    with torch.no_grad():
        for (name, _, _), block in zip(CONVS, convs):
            conv, bn = block[0], block[1]
            conv.weight.copy_(weights[name + ".w"])
            bn.weight.fill_(1.0)
            bn.bias.copy_(weights[name + ".b"])
            bn.running_mean.zero_()
            bn.running_var.fill_(1.0 - bn.eps)
        net.proj.weight.copy_(weights["proj.w"])
        net.proj.bias.copy_(weights["proj.b"])
        for layer in range(LSTM_LAYERS):
            for d, suffix in (("f", ""), ("r", "_reverse")):
                p = "lstm%d%s." % (layer, d)
                getattr(net.lstm, "weight_ih_l%d%s" % (layer, suffix)).copy_(weights[p + "w_ih"])
                getattr(net.lstm, "weight_hh_l%d%s" % (layer, suffix)).copy_(weights[p + "w_hh"])
                getattr(net.lstm, "bias_ih_l%d%s" % (layer, suffix)).copy_(weights[p + "b"])
                getattr(net.lstm, "bias_hh_l%d%s" % (layer, suffix)).zero_()
        net.out.weight.copy_(weights["out.w"])
        net.out.bias.copy_(weights["out.b"])
    return net, card["alphabet"]


def freeze_norms(net):
    """Batch norms kept in evaluation mode (and their scale fixed) while the rest trains."""
    for m in net.modules():
        if isinstance(m, nn.BatchNorm2d):
            m.eval()
            m.weight.requires_grad_(False)


def export(net, alphabet, folder, card_extra=None):
    """Writes MODEL_NAME.npz (float16 weights) and MODEL_NAME.json (the card)."""
    net = net.eval()
    weights = {}
    specs = []
    convs = [m for m in net.cnn if isinstance(m, nn.Sequential)]
    for (name, _, pool), block in zip(CONVS, convs):
        conv, bn = block[0], block[1]
        scale = bn.weight.detach() / torch.sqrt(bn.running_var + bn.eps)
        w = conv.weight.detach() * scale[:, None, None, None]
        b = bn.bias.detach() - bn.running_mean * scale
        weights[name + ".w"] = w.numpy()
        weights[name + ".b"] = b.numpy()
        specs.append({"name": name, "pool": list(pool)})
    weights["proj.w"] = net.proj.weight.detach().numpy()
    weights["proj.b"] = net.proj.bias.detach().numpy()
    for layer in range(LSTM_LAYERS):
        for d, suffix in (("f", ""), ("r", "_reverse")):
            p = "lstm%d%s." % (layer, d)
            weights[p + "w_ih"] = getattr(net.lstm, "weight_ih_l%d%s" % (layer, suffix)).detach().numpy()
            weights[p + "w_hh"] = getattr(net.lstm, "weight_hh_l%d%s" % (layer, suffix)).detach().numpy()
            weights[p + "b"] = (getattr(net.lstm, "bias_ih_l%d%s" % (layer, suffix)) +
                                getattr(net.lstm, "bias_hh_l%d%s" % (layer, suffix))).detach().numpy()
    weights["out.w"] = net.out.weight.detach().numpy()
    weights["out.b"] = net.out.bias.detach().numpy()
    os.makedirs(folder, exist_ok=True)
    tmp = os.path.join(folder, MODEL_NAME + ".tmp.npz")
    np.savez_compressed(tmp, **{k: v.astype(np.float16) for k, v in weights.items()})
    os.replace(tmp, os.path.join(folder, MODEL_NAME + ".npz"))
    card = {
        "name": MODEL_NAME,
        "alphabet": alphabet,
        "convs": specs,
        "lstm_layers": LSTM_LAYERS,
        "line_height": LINE_HEIGHT,
        "width_stretch": WIDTH_STRETCH,
        "width_reduction": WIDTH_REDUCTION,
        "parameters": int(sum(v.size for v in weights.values())),
    }
    card.update(card_extra or {})
    tmp = os.path.join(folder, MODEL_NAME + ".json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(card, f, ensure_ascii=False, indent=1)
    os.replace(tmp, os.path.join(folder, MODEL_NAME + ".json"))
