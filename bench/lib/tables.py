"""The tables of the report, as aligned text for the terminal and as Markdown."""
import re

from .peers import floor_key


def table(pairs, tools, results):
    header = ["pair", "tool", "median ms", "min-max ms", "time / tarvex", "peak RSS MiB", "score",
              "score - reference"]
    rows = []
    for pair in pairs:
        row = results[pair.label]
        base = row["tarvex"]
        reference = row["reference"]
        for index, tool in enumerate(tools):
            m = row[tool.key]
            label = pair.label if index == 0 else ""
            if not m.ok:
                rows.append([label, tool.name, "failed: " + (m.failed or "no runs")] + [""] * (len(header) - 3))
                continue
            ratio = "%.2f" % (m.median_ms / base.median_ms) if base.ok else "-"
            score = m.score if tool.scores else "-"
            if not tool.scores or not reference.ok:
                delta = "-"
            elif tool.key == "reference":
                delta = "0"
            elif m.score == reference.score:
                delta = "0 (identical text)"
            else:
                delta = "%+.3g" % (float(m.score) - float(reference.score))
            spread = "%.1f-%.1f" % (min(m.seconds) * 1000, max(m.seconds) * 1000)
            rows.append([label, tool.name, "%.1f" % m.median_ms, spread, ratio, "%.1f" % m.rss_mib, score, delta])
    return header, rows


def summary(pairs, tools, results):
    """One line per pair: tarvex's time and memory, the peers as multiples of it,
    the floor, and whether its score text is the reference's."""
    py2 = floor_key(tools)
    header = ["pair", "tarvex ms", "tarvex RSS MiB", "reference / tarvex", "FFmpeg / tarvex",
              "ssim.js / tarvex", "floor ms", "tarvex / floor", "score as reference"]
    rows = []
    for pair in pairs:
        row = results[pair.label]
        base = row["tarvex"]
        if not base.ok:
            rows.append([pair.label, "failed: " + (base.failed or "no runs")] + [""] * (len(header) - 2))
            continue

        def times(key):
            return "%.1f" % (row[key].median_ms / base.median_ms) if row[key].ok else "failed"
        if row[py2].ok and row["lean"].ok:
            floor = row[py2].median_ms + row["lean"].median_ms
            floor_text, factor = "%.1f" % floor, "%.2f" % (base.median_ms / floor)
        else:
            floor_text, factor = "failed", "-"
        if row["reference"].ok:
            same = "identical" if base.score == row["reference"].score else "differs by %+.3g" % (
                float(base.score) - float(row["reference"].score))
        else:
            same = "-"
        rows.append([pair.label, "%.1f" % base.median_ms, "%.1f" % base.rss_mib, times("reference"),
                     times("ffmpeg"), times("ssimjs"), floor_text, factor, same])
    return header, rows


MESSAGES = ("failed:", "not available", "not measured")  # cells that end a row with a message


def failure(row):
    """The column of a row's "failed: ..." (or "not measured ...") cell, or None."""
    return next((c for c, v in enumerate(row) if v.startswith(MESSAGES)), None)


NUMBER = re.compile(r"^[-+]?[\d.]+(e[-+]?\d+)?(-[\d.]+)?$")  # a number, or a range of two


def numeric_columns(header, rows):
    """Columns whose cells are numbers (or placeholders), to be aligned right."""
    measured = [r for r in rows if failure(r) is None]
    return [c for c in range(len(header))
            if any(NUMBER.match(r[c]) for r in measured)
            and all(NUMBER.match(r[c]) or r[c] in ("", "-", "failed") for r in measured)]


def text_table(header, rows):
    """Aligned columns; a row whose cell says "failed: ..." ends with that message."""
    widths = [max([len(h)] + [len(r[c]) for r in rows if failure(r) is None or c < failure(r)])
              for c, h in enumerate(header)]
    numeric = numeric_columns(header, rows)
    lines = ["  ".join(h.ljust(w) for h, w in zip(header, widths)), "  ".join("-" * w for w in widths)]
    for r in rows:
        end = failure(r)
        cells = [v.rjust(w) if c in numeric else v.ljust(w) for c, (v, w) in enumerate(zip(r, widths))]
        lines.append("  ".join(cells[:end] + [r[end]] if end is not None else cells).rstrip())
    return "\n".join(lines)


def markdown_table(header, rows):
    numeric = numeric_columns(header, rows)
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---:" if c in numeric else "---" for c in range(len(header))) + "|"]
    for r in rows:
        lines.append("| " + " | ".join(v.replace("|", "\\|") for v in r) + " |")
    return "\n".join(lines)
