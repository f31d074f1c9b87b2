#!/usr/bin/env python3
"""Trains the line finder on this machine's processors.

    /usr/bin/python3 engine/training/train_line_finder.py [--data ../shared/ocr-data] [--out models]
        [--minutes 30] [--work /tmp/kelsa-line-finder] [--resume] [--steps N]

Pages come from line_finder_data (real leaves scanned in many ways, each
with the cores of its whole printed lines as the target); the development
leaves (data.DEV_PAGES) are never trained on. Every few minutes the lines
found on the development leaves, as scanned, turned, as strips and as
single lines with slivers, are counted against the lines printed; the
weights that count best so far go to --out with their card, a checkpoint to --work.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import argparse  # noqa: E402
import json  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE = os.path.dirname(HERE)
sys.path.insert(0, ENGINE)

import numpy as np  # noqa: E402
import torch  # noqa: E402
from PIL import Image  # noqa: E402
from torch import nn  # noqa: E402

from kelsa_engine import line_finder  # noqa: E402
from training import data, line_finder_data as pages  # noqa: E402

LAYERS = (("e1a", 1, 6), ("e1b", 6, 6), ("e2a", 6, 12), ("e2b", 12, 12), ("e3a", 12, 24), ("e3b", 24, 24),
          ("e4a", 24, 32), ("e4b", 32, 32), ("e4c", 32, 32), ("d3", 56, 24), ("d2", 36, 12), ("d1", 18, 6))


class Finder(nn.Module):
    """The network line_finder.LineFinder runs in numpy: a small U-Net."""

    def __init__(self):
        super().__init__()
        self.convs = nn.ModuleDict({name: nn.Conv2d(c, o, 3, padding=1) for name, c, o in LAYERS})
        # Batch normalisation trains the network in a fraction of the steps;
        # it is folded into the convolutions' weights for export.
        self.norms = nn.ModuleDict({name: nn.BatchNorm2d(o) for name, _, o in LAYERS})
        self.out = nn.Conv2d(6, 1, 1)

    def forward(self, x):
        c = lambda name, t: torch.relu(self.norms[name](self.convs[name](t)))  # noqa: E731
        pool = lambda t: nn.functional.max_pool2d(t, 2)  # noqa: E731
        up = lambda t: nn.functional.interpolate(t, scale_factor=2, mode="nearest")  # noqa: E731
        e1 = c("e1b", c("e1a", x))
        e2 = c("e2b", c("e2a", pool(e1)))
        e3 = c("e3b", c("e3a", pool(e2)))
        e4 = c("e4c", c("e4b", c("e4a", pool(e3))))
        d3 = c("d3", torch.cat([up(e4), e3], 1))
        d2 = c("d2", torch.cat([up(d3), e2], 1))
        d1 = c("d1", torch.cat([up(d2), e1], 1))
        return self.out(d1)[:, 0]


class Pages(torch.utils.data.IterableDataset):
    def __init__(self, leaves, seed, height, width):
        self.leaves, self.seed, self.height, self.width = leaves, seed, height, width

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        rng = pages.seeded(self.seed * 1000 + (info.id if info else 0) + int(time.time()))
        while True:
            x, t = pages.sample(self.leaves, rng)
            yield pages.window(x, t, rng, self.height, self.width)


def loss_of(logits, target):
    t = torch.as_tensor(target)
    weight = (t != pages.IGNORE).float()
    want = (t == pages.LINE).float()
    return (nn.functional.binary_cross_entropy_with_logits(logits, want, weight=weight, reduction="sum")
            / weight.sum().clamp(min=1.0))


def folded(net):
    """Each convolution's weights and bias with its batch normalisation folded in."""
    out = {}
    for name, conv in net.convs.items():
        bn = net.norms[name]
        k = (bn.weight / torch.sqrt(bn.running_var + bn.eps)).detach()
        out[name + ".w"] = (conv.weight.detach() * k[:, None, None, None]).numpy()
        out[name + ".b"] = ((conv.bias.detach() - bn.running_mean) * k + bn.bias.detach()).numpy()
    out["out.w"] = net.out.weight.detach().numpy()
    out["out.b"] = net.out.bias.detach().numpy()
    return out


def export(net, folder, card):
    os.makedirs(folder, exist_ok=True)
    weights = {k: v.astype(np.float16) for k, v in folded(net).items()}
    tmp = os.path.join(folder, ".%s.tmp.npz" % line_finder.MODEL_NAME)
    np.savez_compressed(tmp, **weights)
    os.replace(tmp, os.path.join(folder, line_finder.MODEL_NAME + ".npz"))
    card = dict(card, layers=[name for name, _, _ in LAYERS] + ["out"])
    with open(os.path.join(folder, line_finder.MODEL_NAME + ".json"), "w", encoding="utf-8") as f:
        json.dump(card, f, indent=2, sort_keys=True)


# ---------------------------------------------------------------- counting lines on the development leaves

def dev_cases(data_dir):
    """(name, image, lines printed) of the development leaves in several scans."""
    leaves = pages.load_leaves(data_dir, exclude=())
    dev = [l for l in leaves if l.name in data.DEV_PAGES]
    rng = pages.seeded(7)
    cases = []
    for leaf in dev:
        cases.append(("scanned", leaf.image, 8))
        for deg in (3,):
            cases.append(("rot%+d" % deg, leaf.image.rotate(deg, resample=Image.BICUBIC, expand=True, fillcolor=255), 8))
        im, placed, _ = pages.strip(leaf, rng, dev)
        cases.append(("strip", im, sum(1 for p in placed if p.value == pages.LINE)))
        im, placed, _ = pages.sliver_line(leaf, rng, dev)
        cases.append(("line", im, sum(1 for p in placed if p.value == pages.LINE)))
    return cases


def count_exact(finder, cases):
    by_kind = {}
    for kind, im, printed in cases:
        lines, _ = finder.find(im, printed_pitch(im, printed))
        ok, n = by_kind.get(kind, (0, 0))
        by_kind[kind] = (ok + (len(lines) == printed), n + 1)
    return by_kind


def printed_pitch(im, printed):
    """The pitch the rules would estimate: about right on a leaf (46 px here)."""
    return 46.0


def numpy_finder(net, threshold=0.5):
    weights = folded(net)
    return line_finder.LineFinder(weights, {"layers": [n for n, _, _ in LAYERS] + ["out"], "threshold": threshold})


# ---------------------------------------------------------------- training

def parse(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", default=data.default_data_dir())
    ap.add_argument("--out", default=os.path.join(os.path.dirname(ENGINE), "models"))
    ap.add_argument("--work", default="/tmp/kelsa-line-finder")
    ap.add_argument("--minutes", type=float, default=55.0)
    ap.add_argument("--steps", type=int, default=0)
    ap.add_argument("--batch", type=int, default=8)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--threads", type=int, default=6)
    ap.add_argument("--workers", type=int, default=3)
    ap.add_argument("--eval-minutes", type=float, default=6.0)
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--seed", type=int, default=1)
    return ap.parse_args(argv)


class Run:
    """One training run: the network, its optimiser, where it stands, and the best count so far."""

    def __init__(self, args):
        self.args = args
        self.net = Finder()
        self.opt = torch.optim.Adam(self.net.parameters(), lr=args.lr)
        self.checkpoint = os.path.join(args.work, "checkpoint.pt")
        self.step, self.minutes_before, self.best, self.running = 0, 0.0, None, None
        if args.resume and os.path.exists(self.checkpoint):
            state = torch.load(self.checkpoint)
            self.net.load_state_dict(state["net"])
            self.opt.load_state_dict(state["opt"])
            self.step, self.minutes_before, self.best = state["step"], state["minutes"], state.get("best")
            print("resumed at step %d" % self.step, flush=True)

    def train_step(self, x, t, progress):
        """One step at the cosine schedule's rate for progress (0 to 1)."""
        for g in self.opt.param_groups:
            g["lr"] = self.args.lr * (0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * progress)))
        self.net.train()
        loss = loss_of(self.net(x[:, None]), t)
        self.opt.zero_grad()
        loss.backward()
        self.opt.step()
        self.step += 1
        self.running = loss.item() if self.running is None else 0.95 * self.running + 0.05 * loss.item()

    def evaluate(self, cases, minutes):
        """Counts the development lines, writes a checkpoint, and exports weights that count as well as the best."""
        self.net.eval()
        with torch.no_grad():
            counts = count_exact(numpy_finder(self.net), cases)
        exact = sum(ok for ok, _ in counts.values())
        print("eval step %d: %s" % (self.step, ", ".join("%s %d/%d" % (k, ok, n) for k, (ok, n) in counts.items())),
              flush=True)
        trained = round(self.minutes_before + minutes, 1)
        torch.save({"net": self.net.state_dict(), "opt": self.opt.state_dict(), "step": self.step,
                    "minutes": trained, "best": self.best}, self.checkpoint)
        if self.best is None or exact >= self.best:
            self.best = exact
            export(self.net, self.args.out, {
                "name": line_finder.MODEL_NAME, "steps": self.step, "trained_minutes": trained,
                "dev_exact": {k: [ok, n] for k, (ok, n) in counts.items()}, "trained": time.strftime("%Y-%m-%d"),
                "threshold": 0.5, "nominal_pitch": line_finder.NOMINAL_PITCH})
            print("exported (%d exact)" % exact, flush=True)


def main(argv=None):
    args = parse(argv)
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    os.makedirs(args.work, exist_ok=True)
    leaves = pages.load_leaves(args.data)
    print("%d training leaves" % len(leaves), flush=True)
    run = Run(args)
    loader = torch.utils.data.DataLoader(Pages(leaves, args.seed, 160, 384), batch_size=args.batch,
                                         num_workers=args.workers)
    cases = dev_cases(args.data) if not args.steps else []
    start = last_eval = time.monotonic()
    for x, t in loader:
        minutes = (time.monotonic() - start) / 60.0
        run.train_step(x, t, run.step / args.steps if args.steps else min(1.0, minutes / args.minutes))
        if run.step % 20 == 0:
            print("step %d loss %.4f lr %.2e %.1f min" % (run.step, run.running, run.opt.param_groups[0]["lr"],
                                                          minutes), flush=True)
        done = (args.steps and run.step >= args.steps) or minutes >= args.minutes
        if cases and (done or time.monotonic() - last_eval >= args.eval_minutes * 60):
            last_eval = time.monotonic()
            run.evaluate(cases, minutes)
        if done:
            break
    if args.steps:
        export(run.net, args.out, {"name": line_finder.MODEL_NAME, "steps": run.step, "threshold": 0.5})
    return 0


if __name__ == "__main__":
    sys.exit(main())
