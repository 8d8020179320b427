#!/usr/bin/env python3
"""Transcribe the COS-type registry tables of the design document into the
golden data files read by the registry tests.

Usage: transcribe_registry.py DESIGN.md OUT_DIR

Writes OUT_DIR/golden_registry.csv (one line per COS value 0-227) and
OUT_DIR/golden_devlists.csv (one line per device type with a COS list).
The `status` column of an existing golden_registry.csv is kept: it says
whether a row's classes are built ("built") or not yet ("pending"); rows
without a Core have status "none".
"""
import csv
import os
import re
import sys

KINDS = ["FP", "Auth", "Dev", "SKF", "Disk", "Test", "Reader", "RTQM", "Tax",
         "Printer", "HLNV", "SPI"]


def norm_args(text):
    """'(COS type, m_waitToLoaderAnswer)' -> 'cos m_waitToLoaderAnswer'."""
    parts = [p.strip() for p in text.split(",") if p.strip()]
    return " ".join("cos" if p == "COS type" else p for p in parts)


def parse_cos_groups(cell):
    """'56, 79; 172 (10, 0)' -> [(56, ''), (79, ''), (172, '10 0')]."""
    cell = cell.strip()
    if cell == "never built":
        return []
    rows = []
    for group in cell.split(";"):
        group = group.strip()
        m = re.match(r"^([\d,\s]+?)\s*(?:\(([^)]*)\))?$", group)
        if not m:
            raise ValueError("cannot read COS group: %r" % group)
        args = norm_args(m.group(2)) if m.group(2) is not None else ""
        for c in m.group(1).split(","):
            if c.strip():
                rows.append((int(c), args))
    return rows


def parse_binding(cell):
    """Binding class with its argument, then an optional setter call."""
    cell = cell.replace("`", "").strip()
    cls = re.match(r"(\w+)", cell).group(1)
    text = re.sub(r",\s*else\s+", " else ", cell)
    text = re.sub(r"\s+then\s+", "+", text)
    text = re.sub(r"\s+", "_", text.replace(",", " ").strip())
    return cls, text


def parse_apis(cell):
    """'FP `X`; Dev `Y`(COS type)' -> {'FP': 'X', 'Dev': 'Y(cos)'}."""
    out = {}
    for item in cell.split(";"):
        item = item.strip()
        if not item:
            continue
        m = re.match(r"^(\w+)\s+`(\w+)`\s*(?:\(([^)]*)\))?$", item)
        if not m:
            raise ValueError("cannot read API item: %r" % item)
        kind, cls, args = m.group(1), m.group(2), m.group(3)
        if kind not in KINDS:
            raise ValueError("unknown API kind %r" % kind)
        out[kind] = cls + ("(%s)" % norm_args(args) if args else "")
    return out


def cells(line):
    return [c.strip() for c in line.strip().strip("|").split("|")]


def main():
    src, outdir = sys.argv[1], sys.argv[2]
    lines = open(src, encoding="utf-8").read().splitlines()

    rows = {}
    in_core_table = False
    in_dev_table = False
    devlists = []
    cos_to_dev = {}
    for line in lines:
        if line.startswith("| Core | COS types"):
            in_core_table = True
            continue
        if line.startswith("| Device type | Transport | COS types"):
            in_dev_table = True
            continue
        if in_core_table or in_dev_table:
            if not line.startswith("|"):
                in_core_table = in_dev_table = False
                continue
            if line.startswith("|---"):
                continue
        if in_core_table:
            core, coslist, binding, apis = cells(line)
            core = core.strip("`")
            bcls, btext = parse_binding(binding)
            api = parse_apis(apis)
            for cos, args in parse_cos_groups(coslist):
                if cos in rows:
                    raise ValueError("COS %d listed twice" % cos)
                rows[cos] = dict(core=core, args=args, binding_class=bcls,
                                 binding=btext, **{k: api.get(k, "") for k in KINDS})
        elif in_dev_table:
            dev, _transport, lst = cells(line)
            if lst != "no list":
                devlists.append((int(dev), [int(x) for x in lst.split(",")]))
        m = re.match(r"^- ((?:\d+: (?:\d+|none);?\s*)+)$", line)
        if m:
            for pair in m.group(1).split(";"):
                k, v = [x.strip() for x in pair.split(":")]
                cos_to_dev[int(k)] = 0 if v == "none" else int(v)

    golden = os.path.join(outdir, "golden_registry.csv")
    status = {}
    if os.path.exists(golden):
        with open(golden, newline="") as f:
            for r in csv.DictReader(f):
                status[int(r["cos"])] = r["status"]

    header = ["cos", "devtype", "core", "args", "binding_class", "binding"] + KINDS + ["status"]
    with open(golden, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(header)
        for cos in range(228):
            r = rows.get(cos)
            dev = cos_to_dev.get(cos, 0)
            if r is None:
                w.writerow([cos, dev, "", "", "", ""] + [""] * len(KINDS) + ["none"])
            else:
                st = status.get(cos, "pending")
                if st == "none":
                    st = "pending"
                w.writerow([cos, dev, r["core"], r["args"], r["binding_class"], r["binding"]]
                           + [r[k] for k in KINDS] + [st])

    with open(os.path.join(outdir, "golden_devlists.csv"), "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["devtype", "cos_list"])
        for dev, lst in devlists:
            w.writerow([dev, " ".join(str(x) for x in lst)])
    print("%d rows, %d device lists, %d COS->device entries"
          % (len(rows), len(devlists), len(cos_to_dev)))


if __name__ == "__main__":
    main()
