"""Two sides of a comparison measured interleaved, A B A B ..., so that the machine's load, which
changes from minute to minute on a shared machine, falls on both sides of each pair alike. The
figure is the median of the pairs' ratios, printed with their lowest and highest."""

import os
import statistics

PAIRS = 5  # the fewest pairs a printed ratio comes from


def pairs(side_a, side_b, n=PAIRS):
    """[(a, b), ...]: side_a() then side_b(), n times (at least PAIRS); each returns its figure, or
    a tuple of figures."""
    out = []
    for _ in range(max(n, PAIRS)):
        a = side_a()
        b = side_b()
        out.append((a, b))
    return out


class Ratio:
    """The median of the pair ratios and their range."""

    def __init__(self, ratios):
        self.ratios = sorted(ratios)
        self.median = statistics.median(self.ratios) if self.ratios else 0.0
        self.low = self.ratios[0] if self.ratios else 0.0
        self.high = self.ratios[-1] if self.ratios else 0.0

    def __str__(self):
        return "%.2f (%.2f to %.2f over %d pairs)" % (self.median, self.low, self.high, len(self.ratios))


def ratio(measured, num=lambda a, b: a, den=lambda a, b: b):
    """The Ratio of num/den over the pairs measured (by default a / b); a pair whose denominator is
    0 is left out."""
    values = [(num(a, b), den(a, b)) for a, b in measured]
    return Ratio([n / d for n, d in values if d])


def median(values):
    return statistics.median(values) if values else 0.0


def machine():
    """The machine a run is on: its cores, CPU model and load, for the lines the figures go with."""
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    try:
        load = "load %.1f %.1f %.1f" % os.getloadavg()
    except OSError:
        load = "load unknown"
    return "machine: %d cores (nproc), %s, %s" % (len(os.sched_getaffinity(0)), model, load)
