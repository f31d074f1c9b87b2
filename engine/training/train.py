#!/usr/bin/env python3
"""Trains the Tibetan line recognizer on this machine's processors.

    /usr/bin/python3 engine/training/train.py [--data ../shared/ocr-data] [--out models]
        [--minutes 110] [--work /tmp/kelsa-train] [--resume]

Synthetic lines rendered from the corpus in the system's Tibetan faces, with a
woodblock treatment, are mixed with the real training lines (augmented). The
development leaves (data.DEV_PAGES) are never trained on: the character error
rate on their lines is measured every few minutes, a checkpoint is written to
--work, and the weights with the best figure so far go to --out with their
card. --steps N stops after N steps (a quick check that the code runs).
--processes N trains in N processes (of --threads threads each) on a batch
each, their gradients averaged at every step: on a machine of eight
processors, six processes of one thread read about three times as many lines
a minute as one process of four threads.
"""

import os

# Torch keeps its own threads; the BLAS under it must not start its own as well.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")
# Torch's threads wait for work asleep, not spinning. The LSTM's backward pass
# is thousands of small operations, each parallel: with spinning waiters on a
# machine that has other work (or on a virtual machine, where waking a spinning
# thread's processor is slow), one batch's backward pass took 26-32 s on four
# threads against 1.7 s with this policy.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")
# Activations differ in size from batch to batch (line widths, batch sizes),
# and the C allocator kept the freed ones: a training process grew past 3.5 GB,
# and five beside each other left the machine without memory (the kernel
# killed one). Blocks of 16 MB and more (a batch's activations) are mapped
# for themselves and handed back when freed; smaller ones stay with the
# allocator. Mapped in pages of 4 KB, each such block is thousands of page
# faults, and on a virtual machine whose faults are slow a step took over two
# minutes instead of 7 s: the allocator asks for huge pages for its mappings
# (glibc.malloc.hugetlb=1), a few faults a block. The C library reads both as
# a process starts: they hold in the processes that --processes starts (and
# in this one if the caller set them).
os.environ.setdefault("MALLOC_MMAP_THRESHOLD_", str(16 << 20))
os.environ.setdefault("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1")

import argparse  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import random  # noqa: E402
import socket  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE = os.path.dirname(HERE)
sys.path.insert(0, ENGINE)
sys.path.insert(0, os.path.join(ENGINE, "tools"))

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.distributed as dist  # noqa: E402
from torch import nn  # noqa: E402

from cer import distance, normalise  # noqa: E402
from kelsa_engine.line_model import MODEL_NAME, WIDTH_REDUCTION, LineModel, greedy_decode, prepare_line, reading_input  # noqa: E402
from kelsa_engine.syllables import Lexicon  # noqa: E402
from training import data, splice  # noqa: E402
from training.lexicon import write_lexicon  # noqa: E402
from training.model import LineNet, export, freeze_norms, load_exported  # noqa: E402
from training.synth import Renderer  # noqa: E402


class Stream(torch.utils.data.IterableDataset):
    """Endless training batches, each of one kind and of lines of about one
    length, so that little of a batch is padding: real lines (all about as
    long as a leaf is wide), or synthetic lines of one length, more of them
    when they are short. The real share and the synthetic lengths grow over
    the first minutes (CTC leaves its blank plateau sooner on short lines)."""

    def __init__(self, corpus, real, alphabet, start, seed, ramp_minutes, batch, real_share, short_until=0.0,
                 real_variety=0.0, splices=None, splice_share=0.0):
        self.corpus = corpus
        self.real = real
        self.index = {c: i + 1 for i, c in enumerate(alphabet)}
        self.start = start
        self.seed = seed
        self.ramp = ramp_minutes
        self.batch = batch
        self.real_share = real_share
        self.short_until = short_until
        self.real_variety = real_variety
        self.splices = splices
        self.splice_share = splice_share if splices else 0.0

    def __iter__(self):
        info = torch.utils.data.get_worker_info()
        wid = info.id if info else 0
        rng = random.Random(self.seed * 1000 + wid + int(time.time()))
        renderer = Renderer(self.corpus, seed=rng.randrange(1 << 30))
        renderer.rng = rng
        while True:
            minutes = (time.time() - self.start) / 60.0
            ramp = min(1.0, minutes / self.ramp) if self.ramp > 0 else 1.0
            share = (0.2 + (self.real_share - 0.2) * ramp) if self.real else 0.0
            if time.time() < self.short_until:
                # Short synthetic lines only: many alignments for little compute.
                longest = rng.randint(12, 40)
                size = self.batch * 3
                make = (lambda longest=longest: renderer.sample(max(6, longest // 2), longest))
            elif rng.random() < share:
                make, size = (lambda: self._real(rng)), self.batch
            else:
                longest = rng.randint(16, int(40 + (MAX_SYNTH - 40) * ramp))
                size = max(self.batch, min(4 * self.batch, self.batch * 120 // longest))
                make = (lambda longest=longest: renderer.sample(max(8, int(longest * 0.75)), longest))
            samples = []
            while len(samples) < size:
                try:
                    im, text = make()
                except Exception as e:  # a face that cannot draw a text: take another
                    sys.stderr.write("sample skipped: %s\n" % e)
                    continue
                labels = [self.index[c] for c in text if c in self.index]
                a = prepare_line(im)
                if labels and a.shape[1] // WIDTH_REDUCTION >= _needed_frames(labels):
                    samples.append((a, labels))
            yield collate(samples)

    def _real(self, rng):
        if rng.random() < self.splice_share:
            im, text = self.splices.line(rng, *SPLICED_LENGTH)
            return data.degrade(im, rng, strength=0.5), text
        line = rng.choice(self.real)
        return data.augment_real(line, rng, self.real_variety), line.text


# Code points of a spliced line: about as many as a leaf's line holds.
SPLICED_LENGTH = (120, 210)

# Longest synthetic line once the ramp is over: a leaf's line holds 120 to
# 210 code points, but the network sees a few syllables either way at a
# time, and short lines cost less.
MAX_SYNTH = 140


def _needed_frames(labels):
    return len(labels) + sum(1 for a, b in zip(labels, labels[1:]) if a == b)


def collate(batch):
    widths = [a.shape[1] for a, _ in batch]
    wmax = max(widths)
    x = torch.zeros(len(batch), 1, batch[0][0].shape[0], wmax)
    for i, (a, _) in enumerate(batch):
        x[i, 0, :, :a.shape[1]] = torch.from_numpy(a)
    targets = torch.tensor([c for _, l in batch for c in l], dtype=torch.long)
    target_lengths = torch.tensor([len(l) for _, l in batch], dtype=torch.long)
    frames = torch.tensor([w // WIDTH_REDUCTION for w in widths], dtype=torch.long)
    return x, frames, targets, target_lengths


def evaluate(net, lines, alphabet, lexicon=None, batch=8):
    """CERs (white space ignored) over the development lines' clean cuts: by
    best path alone, and as the worker reads them, corrected by the chain of
    known syllables (the same as best path without a lexicon)."""
    net.eval()
    errors = [0, 0]
    total = 0
    with torch.no_grad():
        for i in range(0, len(lines), batch):
            chunk = lines[i:i + batch]
            samples = [(reading_input(l.crop()), [1]) for l in chunk]
            x, frames, _, _ = collate(samples)
            for l, row, n in zip(chunk, net(x, frames), frames.tolist()):
                scores = row[:n].numpy()
                best = greedy_decode(scores, alphabet)[0]
                corrected = lexicon.correct(scores, alphabet) if lexicon is not None else best
                ref = normalise(l.text)
                errors[0] += distance(ref, normalise(best))
                errors[1] += distance(ref, normalise(corrected))
                total += len(ref)
    net.train()
    return errors[0] / max(1, total), errors[1] / max(1, total)


def trained_before(folder):
    """The steps and minutes the card in folder says its weights were trained."""
    with open(os.path.join(folder, MODEL_NAME + ".json"), encoding="utf-8") as f:
        card = json.load(f)
    return {"steps": int(card.get("steps", 0)), "minutes": float(card.get("trained_minutes", 0.0))}


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--data", default=data.default_data_dir())
    ap.add_argument("--out", default=os.path.join(os.path.dirname(ENGINE), "models"))
    ap.add_argument("--work", default="/tmp/kelsa-train")
    ap.add_argument("--minutes", type=float, default=110.0)
    ap.add_argument("--steps", type=int, default=0)
    ap.add_argument("--batch", type=int, default=12)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--warmup", type=int, default=150, help="steps of rising learning rate")
    ap.add_argument("--threads", type=int, default=max(1, min(6, (os.cpu_count() or 2) - 2)))
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--eval-minutes", type=float, default=5.0)
    ap.add_argument("--short-minutes", type=float, default=0.0,
                    help="begin this run with this many minutes of short synthetic lines only")
    ap.add_argument("--real-share", type=float, default=0.6, help="share of real-line batches after the ramp")
    ap.add_argument("--real-variety", type=float, default=0.0,
                    help="share of real lines drawn with uneven widths and, apart, a wavy baseline")
    ap.add_argument("--splice", type=float, default=0.0,
                    help="share of real lines made of runs of syllables of several training lines "
                         "(cut where the starting weights place the tshegs)")
    ap.add_argument("--ramp-minutes", type=float, default=12.0)
    ap.add_argument("--max-real-lines", type=int, default=0, help="use only this many real lines (quick checks)")
    ap.add_argument("--max-corpus-lines", type=int, default=0)
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--init", help="start from the weights exported to this folder (for example models)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--processes", type=int, default=1,
                    help="train in this many processes of --threads threads each, their gradients averaged")
    args = ap.parse_args(argv)
    os.makedirs(args.work, exist_ok=True)
    if args.processes <= 1:
        return train(args, Peers(0, 1))
    # The LSTM's steps are many small operations that several threads of one
    # process hardly share; processes of one thread each, each on a batch of
    # its own, use a machine's processors far better.
    port = _free_port()
    torch.multiprocessing.spawn(_train_as_peer, args=(args, port), nprocs=args.processes, join=True)
    return 0


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _train_as_peer(rank, args, port):
    dist.init_process_group("gloo", init_method="tcp://127.0.0.1:%d" % port, rank=rank, world_size=args.processes)
    try:
        train(args, Peers(rank, args.processes))
    finally:
        dist.destroy_process_group()


class Peers:
    """The processes training one network together. Each computes the gradients
    of its own batch; one sum over all of them then carries the averaged
    gradients and what the first process (the one that evaluates, exports and
    writes checkpoints) decided: the learning rate, whether to evaluate, whether
    to stop. So every process takes the same step and they never drift apart."""

    def __init__(self, rank, size):
        self.rank = rank
        self.size = size

    @property
    def first(self):
        return self.rank == 0

    def share_weights(self, net):
        """The first process's weights in every process (fresh ones differ by seed)."""
        if self.size > 1:
            for t in list(net.parameters()) + list(net.buffers()):
                dist.broadcast(t.data, 0)

    def agree(self, params, loss, lr, due, stop):
        """Averages the gradients of params over the processes; returns the mean
        loss and the first process's learning rate, whether an evaluation is
        due and whether to stop."""
        if self.size == 1:
            return loss, lr, due, stop
        mine = [loss / self.size] + ([lr, float(due), float(stop)] if self.first else [0.0, 0.0, 0.0])
        flat = torch.cat([p.grad.reshape(-1) for p in params] + [torch.tensor(mine, dtype=params[0].grad.dtype)])
        dist.all_reduce(flat)
        flat[:-4] /= self.size
        at = 0
        for p in params:
            n = p.grad.numel()
            p.grad.copy_(flat[at:at + n].view_as(p.grad))
            at += n
        loss, lr, due, stop = flat[-4:].tolist()
        return loss, lr, due > 0.5, stop > 0.5


def train(args, peers):
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    log = _logger(args, peers)
    train_lines, dev_lines, corpus, real = _lines(args)
    ckpt_path = os.path.join(args.work, "checkpoint.pt")
    run = _Run(args, ckpt_path, corpus, real, log)
    if peers.first:
        words = write_lexicon(corpus + [l.text for l in train_lines], args.out)
        log("%d syllables in the lexicon written to %s" % (words, args.out))
        run.lexicon = Lexicon.load(args.out, run.alphabet)
    log("%d training lines, %d development lines (leaves %s), %d corpus lines, %d characters"
        % (len(train_lines), len(dev_lines), ",".join(data.DEV_PAGES), len(corpus), len(run.alphabet)))
    net, opt = run.network(args, log)
    peers.share_weights(net)
    start = time.time() - run.spent * 60
    # Each process draws lines of its own (the stream's seed), the same network.
    stream = Stream(corpus, train_lines, run.alphabet, start, args.seed + 7919 * peers.rank, args.ramp_minutes,
                    args.batch, args.real_share,
                    time.time() + args.short_minutes * 60, args.real_variety,
                    _splices(args, train_lines, log), args.splice)
    loader = torch.utils.data.DataLoader(stream, batch_size=None, num_workers=args.workers,
                                         persistent_workers=args.workers > 0, prefetch_factor=4 if args.workers else 2)
    ctc = nn.CTCLoss(blank=0, zero_infinity=True)
    if run.frozen:
        freeze_norms(net)
    # The parameters that train: a frozen norm's scale has no gradient to share.
    trained = [p for p in net.parameters() if p.requires_grad]
    last_eval = time.time()
    losses = []
    for batch in loader:
        minutes = (time.time() - start) / 60.0
        loss, lr, due, done = _step(args, run, net, opt, ctc, batch, minutes, last_eval, peers, trained)
        run.step += 1
        losses.append(loss)
        if run.step % 50 == 0:
            log("step %d  %.1f min  loss %.3f  lr %.2e" % (run.step, minutes, np.mean(losses[-50:]), lr))
        if due and peers.first:
            last_eval = time.time()
            run.evaluate(net, opt, dev_lines, minutes, len(train_lines), len(corpus), args.out, ckpt_path, log)
        if done:
            break
    log("finished: best corrected dev line CER %.4f" % run.best)
    if peers.first:
        with open(os.path.join(args.work, "result.json"), "w") as f:
            json.dump({"best_dev_line_cer_corrected": run.best, "steps": run.step}, f)
    return 0


def _splices(args, train_lines, log):
    """The bank of runs of syllables to splice lines from, cut where the
    starting weights (--init, else the output folder's) align the training
    lines; none when no splicing is asked for or there are no weights."""
    if args.splice <= 0:
        return None
    folder = args.init or args.out
    try:
        model = LineModel.load(folder)
    except OSError:
        log("no weights in %s to cut lines by: no spliced lines" % folder)
        return None
    bank = splice.build_bank(train_lines, model)
    log("%d runs of syllables to splice, from %d lines" % (len(bank), len(bank.images)))
    return bank if len(bank) else None


def _logger(args, peers):
    """A log of the training, written by the first process only, to the
    terminal and to train.log in the work folder."""
    log_path = os.path.join(args.work, "train.log")

    def log(msg):
        if not peers.first:
            return
        line = "%s %s" % (time.strftime("%H:%M:%S"), msg)
        print(line, flush=True)
        with open(log_path, "a", encoding="utf-8") as f:
            f.write(line + "\n")
    return log


def _lines(args):
    """The training and development lines, the corpus, and all real lines."""
    real = data.real_lines(args.data)
    train_lines, dev_lines = data.split_lines(real)
    corpus = data.corpus_lines(args.data)
    if args.max_real_lines:
        train_lines = train_lines[:args.max_real_lines]
        dev_lines = dev_lines[:max(1, args.max_real_lines // 2)]
    if args.max_corpus_lines:
        corpus = corpus[:args.max_corpus_lines]
    return train_lines, dev_lines, corpus, real


class _Run:
    """Where a training run starts (a checkpoint resumed, exported weights,
    or none), and how far it has come."""

    def __init__(self, args, ckpt_path, corpus, real, log):
        self.resumed = None
        self.initial = None
        # Steps and minutes the starting weights were trained before this run:
        # the card counts every run that led to its weights.
        self.before = {"steps": 0, "minutes": 0.0}
        if args.resume and os.path.isfile(ckpt_path):
            self.resumed = torch.load(ckpt_path)
            self.alphabet = self.resumed["alphabet"]
            self.before = self.resumed.get("before", self.before)
        elif args.init:
            self.initial, self.alphabet = load_exported(args.init)
            self.before = trained_before(args.init)
            log("starting from the weights in %s (%d steps, %.1f minutes before)"
                % (args.init, self.before["steps"], self.before["minutes"]))
        else:
            self.alphabet = data.build_alphabet(corpus, real)
        self.frozen = self.initial is not None or (self.resumed is not None and self.resumed.get("frozen_norms"))
        self.step = 0
        self.spent = 0.0  # minutes trained before this run
        self.best = 1.0  # the corrected development CER of the exported weights
        self.lexicon = None

    def network(self, args, log):
        """The network and its optimiser, where the run starts from."""
        net = self.initial or LineNet(len(self.alphabet) + 1)
        opt = torch.optim.AdamW(net.parameters(), lr=args.lr, weight_decay=1e-4)
        if self.resumed:
            net.load_state_dict(self.resumed["net"])
            opt.load_state_dict(self.resumed["opt"])
            self.step, self.spent, self.best = self.resumed["step"], self.resumed["minutes"], self.resumed["best"]
            log("resumed at step %d after %.1f minutes, best %.4f" % (self.step, self.spent, self.best))
        return net, opt

    def evaluate(self, net, opt, dev_lines, minutes, train_count, corpus_count, out, ckpt_path, log):
        """The development lines' error rate; the weights exported when it is
        the best so far, and a checkpoint written."""
        # Chosen by what the worker reads: the chain's correction, not the
        # best path alone (a better best path was read worse after it).
        cer, corrected = evaluate(net, dev_lines, self.alphabet, self.lexicon)
        improved = corrected < self.best
        if improved:
            self.best = corrected
            export(net, self.alphabet, out, {
                "trained": time.strftime("%Y-%m-%d"), "trained_minutes": round(self.before["minutes"] + minutes, 1),
                "steps": self.before["steps"] + self.step,
                "dev_line_cer": round(cer, 4), "dev_line_cer_corrected": round(corrected, 4),
                "dev_pages": list(data.DEV_PAGES),
                "train_lines": train_count, "corpus_lines": corpus_count})
        torch.save({"net": net.state_dict(), "opt": opt.state_dict(), "alphabet": self.alphabet, "step": self.step,
                    "minutes": minutes, "best": self.best, "frozen_norms": bool(self.frozen), "before": self.before},
                   ckpt_path + ".tmp")
        os.replace(ckpt_path + ".tmp", ckpt_path)
        log("eval step %d  %.1f min  dev line CER %.4f, corrected %.4f%s"
            % (self.step, minutes, cer, corrected, "  (best, exported)" if improved else ""))


def _step(args, run, net, opt, ctc, batch, minutes, last_eval, peers, trained):
    """One step on a batch, its gradients agreed with the peers: (loss, the
    learning rate, whether an evaluation is due, whether training is done)."""
    x, frames, targets, target_lengths = batch
    progress = min(1.0, minutes / args.minutes)
    warm = min(1.0, (run.step + 1) / float(args.warmup))
    lr = args.lr * warm * max(0.03, 0.5 * (1 + math.cos(math.pi * progress)))
    if run.frozen:
        freeze_norms(net)
    logits = net(x, frames)
    logp = logits.log_softmax(2).permute(1, 0, 2)
    loss = ctc(logp, targets, frames, target_lengths)
    opt.zero_grad()
    loss.backward()
    done = bool((args.steps and run.step + 1 >= args.steps) or minutes >= args.minutes)
    due = done or time.time() - last_eval >= args.eval_minutes * 60
    loss, lr, due, done = peers.agree(trained, float(loss), lr, due, done)
    for g in opt.param_groups:
        g["lr"] = lr
    nn.utils.clip_grad_norm_(trained, 5.0)
    opt.step()
    return loss, lr, due, done


if __name__ == "__main__":
    sys.exit(main())
