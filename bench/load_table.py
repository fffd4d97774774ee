"""The table of bench/load.py's http scenario: medians over the rounds of
each figure, the ratios the goals are stated in (medians of the per-round
ratios, so that a slow drift of the machine falls on both sides of each),
and whether each goal was met. bench/README.md says how to read it."""

import statistics


def print_table(results):
    """Prints the table of the http scenario from `results`:
    {(side, key): {run: value}}, side one of the services, nginx, bare,
    ideal or meta."""

    def runs(service, key):
        return results.get((service, key), {})

    def med(service, key):
        values = list(runs(service, key).values())
        return statistics.median(values) if values else None

    def med_ratio(per_run):
        values = [v for v in per_run if v is not None]
        return statistics.median(values) if values else None

    def per_run(fn, keys):
        common = None
        for service, key in keys:
            r = set(runs(service, key))
            common = r if common is None else common & r
        return [fn(run) for run in sorted(common or [])]

    services = []
    for service, _ in results:
        if service not in ("nginx", "bare", "ideal", "meta") and service not in services:
            services.append(service)
    services.sort(key=lambda s: {"after": 0, "lookupd": 0, "before": 1}.get(s, 2))

    rows = []  # scenario, rps, p50, p99, comparison, ratio, goal, met

    def fmt(v, digits=0):
        if v is None:
            return "-"
        return f"{v:,.{digits}f}"

    def met(ok):
        return "-" if ok is None else ("yes" if ok else "NO")

    def add(scenario, rps=None, p50=None, p99=None, comparison="-", ratio=None,
            goal="-", ok=None, ratio_text=None):
        rows.append([scenario, fmt(rps), fmt(p50, 2), fmt(p99, 2), comparison,
                     ratio_text if ratio_text is not None else
                     ("-" if ratio is None else f"{ratio:.2f}x"),
                     goal, met(ok)])

    def tail(label, service, scenario, tag, with_goal=True):
        ratio = med_ratio(per_run(
            lambda r: runs(service, f"{scenario}.p99")[r] / runs(service, f"{scenario}.p50")[r],
            [(service, f"{scenario}.p50"), (service, f"{scenario}.p99")]))
        if not with_goal:
            add(f"  {label} tail{tag}", comparison="p99 / p50", ratio=ratio)
            return
        add(f"  {label} tail{tag}", comparison="p99 / p50", ratio=ratio,
            goal="<= 3.0x", ok=None if ratio is None else ratio <= 3.0)

    def cpu_us(service, key, run):
        """CPU time per request in microseconds, in one run; None if unknown."""
        seconds = runs(service, f"{key}.cpu_s").get(run)
        rps = runs(service, f"{key}.rps").get(run)
        duration = med("meta", "duration")
        if seconds is None or not rps or not duration:
            return None
        return seconds / (rps * duration) * 1e6

    def bare_us(key, run):
        rate = runs("bare", f"{key}.t2").get(run)
        cores = runs("bare", f"{key}.t2.cores").get(run)
        return None if not rate or cores is None else cores / rate * 1e6

    def cpu_row(label, names, figures):
        """A row of CPU time per request: figures(run) gives the service's
        figure, then one for each of the references `names`; the ratio is
        the references' sum over the service's (medians of the runs)."""
        per = [figures(run) for run in sorted(runs(service, "other.rps"))]
        per = [f for f in per if None not in f and f[0] > 0]
        if not per:
            return
        medians = [statistics.median(f[i] for f in per) for i in range(len(names) + 1)]
        add(f"  {label} CPU per request{tag}",
            comparison=f"{medians[0]:.0f} us; " +
            " + ".join(f"{name} {v:.0f}" for name, v in zip(names, medians[1:])),
            ratio=statistics.median(sum(f[1:]) / f[0] for f in per))

    def composed(key, run):
        """The composed limit 1/(1/F + 1/N) of one lookup row in one run."""
        return 1 / (1 / runs("bare", f"{key}.t2")[run] + 1 / runs("nginx", f"{key}.rps")[run])

    lookups = [("row1", "row 1"), ("row1000", "row 1,000"), ("row950", "row 950 (20 KB tip)")]
    multi = len(services) > 1

    # References: nginx and the bare loop.
    add("nginx: empty 200", med("nginx", "empty.rps"), med("nginx", "empty.p50"),
        med("nginx", "empty.p99"))
    tail("nginx empty 200", "nginx", "empty", "", with_goal=False)
    for key, label in lookups:
        size = med("meta", f"{key}.bytes")
        add(f"nginx: fixed reply as {label}, {fmt(size)} B", med("nginx", f"{key}.rps"),
            med("nginx", f"{key}.p50"), med("nginx", f"{key}.p99"))
    for key, label in lookups:
        for threads in (1, 2):
            cores = med("bare", f"{key}.t{threads}.cores")
            add(f"bare loop {label}, {threads} thread{'s' if threads > 1 else ''}",
                med("bare", f"{key}.t{threads}"),
                comparison="-" if cores is None else f"{cores:.2f} of {threads} cores busy")
    for key, label in lookups:
        limit = med_ratio(per_run(lambda r, key=key: composed(key, r),
                                  [("bare", f"{key}.t2"), ("nginx", f"{key}.rps")]))
        add(f"composed limit {label}", limit, comparison="1/(1/F + 1/N)")
    for key, label in lookups:
        keys = [("ideal", f"{key}.rps"), ("bare", f"{key}.t2"), ("nginx", f"{key}.rps")]
        ratio = med_ratio(per_run(
            lambda r, key=key: runs("ideal", f"{key}.rps")[r] / composed(key, r), keys))
        add(f"ideal server {label}", med("ideal", f"{key}.rps"), med("ideal", f"{key}.p50"),
            med("ideal", f"{key}.p99"), "vs the composed limit", ratio)
    add("ideal server: /other, one thread", med("ideal", "other.rps"),
        med("ideal", "other.p50"), med("ideal", "other.p99"))
    tail("ideal server /other", "ideal", "other", "", with_goal=False)
    for side in ("nginx", "ideal"):
        add(f"{'nginx: empty 200' if side == 'nginx' else 'ideal server: /other'}"
            " beside the mixed lookups", med(side, "beside_other.rps"),
            med(side, "beside_other.p50"), med(side, "beside_other.p99"),
            "the mixed load's reference")

    for service in services:
        tag = f" [{service}]" if multi else ""
        nginx_empty = med("nginx", "empty.rps")
        ratio = med_ratio(per_run(
            lambda r: runs(service, "other.rps")[r] / runs("nginx", "empty.rps")[r],
            [(service, "other.rps"), ("nginx", "empty.rps")]))
        add(f"/other{tag}", med(service, "other.rps"), med(service, "other.p50"),
            med(service, "other.p99"), f"nginx empty {fmt(nginx_empty)}", ratio,
            ">= 0.70x", None if ratio is None else ratio >= 0.7)
        ratio = med_ratio(per_run(
            lambda r: runs(service, "other.rps")[r] / runs("ideal", "other.rps")[r],
            [(service, "other.rps"), ("ideal", "other.rps")]))
        add(f"  /other vs the ideal server{tag}",
            comparison=f"ideal {fmt(med('ideal', 'other.rps'))}", ratio=ratio)
        tail("/other", service, "other", tag)
        cpu_row("/other", ["nginx"],
                lambda r: [cpu_us(service, "other", r), cpu_us("nginx", "empty", r)])
        for key, label in lookups:
            keys = [(service, f"{key}.rps"), ("bare", f"{key}.t2"), ("nginx", f"{key}.rps")]
            ratio = med_ratio(per_run(
                lambda r, key=key: runs(service, f"{key}.rps")[r] / composed(key, r), keys))
            limit = med_ratio(per_run(lambda r, key=key: composed(key, r), keys))
            add(f"lookup {label}{tag}", med(service, f"{key}.rps"), med(service, f"{key}.p50"),
                med(service, f"{key}.p99"), f"composed {fmt(limit)}", ratio, ">= 0.90x",
                None if ratio is None else ratio >= 0.9)
            ideal_keys = [(service, f"{key}.rps"), ("ideal", f"{key}.rps")]
            ratio = med_ratio(per_run(
                lambda r, key=key: runs(service, f"{key}.rps")[r] / runs("ideal", f"{key}.rps")[r],
                ideal_keys))
            add(f"  lookup {label} vs the ideal server{tag}",
                comparison=f"ideal {fmt(med('ideal', f'{key}.rps'))}", ratio=ratio,
                goal=">= 0.90x", ok=None if ratio is None else ratio >= 0.9)
            tail(f"lookup {label}", service, key, tag)
            cpu_row(f"lookup {label}", ["bare loop", "nginx"], lambda r, key=key: [
                cpu_us(service, key, r), bare_us(key, r), cpu_us("nginx", key, r)])
            cpu_row(f"lookup {label}", ["ideal server"], lambda r, key=key: [
                cpu_us(service, key, r), cpu_us("ideal", key, r)])
        p99 = med(service, "mixed_other.p99")
        add(f"mixed: /other, 32 conns{tag}", med(service, "mixed_other.rps"),
            med(service, "mixed_other.p50"), p99, "p99 vs 2 ms",
            ratio_text="-" if p99 is None else f"{p99 / 2:.2f}x", goal="p99 <= 2 ms",
            ok=None if p99 is None else p99 <= 2.0)
        ratio = med_ratio(per_run(
            lambda r: runs(service, "mixed_lookup.rps")[r] / runs(service, "row1000.rps")[r],
            [(service, "mixed_lookup.rps"), (service, "row1000.rps")]))
        add(f"mixed: lookup row 1,000, 32 conns{tag}", med(service, "mixed_lookup.rps"),
            med(service, "mixed_lookup.p50"), med(service, "mixed_lookup.p99"),
            f"alone {fmt(med(service, 'row1000.rps'))}", ratio, ">= 0.40x",
            None if ratio is None else ratio >= 0.4)

        def mb(key):
            v = med(service, key)
            return None if v is None else v / 1024

        def mem_row(label, key, limit_mb=64):
            v = mb(key)
            add(f"{label}{tag}", comparison=f"{fmt(v, 1)} MB RSS, "
                f"{fmt(med(service, key.replace('rss', 'threads')))} threads",
                goal=f"<= {limit_mb} MB", ok=None if v is None else v <= limit_mb)

        add(f"memory idle{tag}", comparison=f"{fmt(mb('idle.rss'), 1)} MB RSS, "
            f"{fmt(med(service, 'idle.threads'))} threads")
        mem_row("memory peak during wrk loads", "load.rss")
        ok_count = med(service, "burst.ok")
        burst_n = med("meta", "burst.n")
        add(f"{fmt(burst_n)} simultaneous lookups, replies/s{tag}",
            (ok_count / med(service, "burst.seconds")) if ok_count and med(service, "burst.seconds") else None,
            comparison=f"{fmt(ok_count)} full replies in {fmt(med(service, 'burst.seconds'), 2)} s",
            ok=None if ok_count is None or burst_n is None else ok_count == burst_n,
            goal="every reply")
        mem_row(f"  peak memory, {fmt(burst_n)} lookups", "burst.rss")
        settle, idle = mb("settle.rss"), mb("idle.rss")
        delta = None if settle is None or idle is None else settle - idle
        add(f"memory {fmt(med('meta', 'settle.seconds'))} s after the load{tag}",
            comparison=f"{fmt(settle, 1)} MB RSS, {fmt(med(service, 'settle.threads'))} threads, "
            f"+{fmt(delta, 1)} MB", goal="<= idle + 10 MB",
            ok=None if delta is None else delta <= 10)
        latency = med(service, "longscan.median_ms")
        add(f"long scans: row-1 lookup{tag}", p50=latency,
            comparison=f"max {fmt(med(service, 'longscan.max_ms'), 1)} ms, "
            f"{fmt(med(service, 'longscan.in_flight'))}/8 scans in flight",
            goal="median <= 50 ms", ok=None if latency is None else latency <= 50)

    # Pinned apart: each server on a core of its own, wrk -t1 on another.
    # References for the tail goals, measured without wrk's wait for a core.
    if med("nginx", "pinned_empty.rps") is not None:
        add("pinned: nginx empty 200, one worker", med("nginx", "pinned_empty.rps"),
            med("nginx", "pinned_empty.p50"), med("nginx", "pinned_empty.p99"))
        tail("pinned: nginx empty 200", "nginx", "pinned_empty", "", with_goal=False)
        add("pinned: ideal server /other", med("ideal", "pinned_other.rps"),
            med("ideal", "pinned_other.p50"), med("ideal", "pinned_other.p99"))
        tail("pinned: ideal server /other", "ideal", "pinned_other", "", with_goal=False)
        for service in services:
            tag = f" [{service}]" if multi else ""
            add(f"pinned: /other{tag}", med(service, "pinned_other.rps"),
                med(service, "pinned_other.p50"), med(service, "pinned_other.p99"))
            tail("pinned: /other", service, "pinned_other", tag, with_goal=False)
        for service in services:
            tag = f" [{service}]" if multi else ""
            add(f"pinned: mixed /other, 32 conns{tag}", med(service, "pinned_mixed_other.rps"),
                med(service, "pinned_mixed_other.p50"), med(service, "pinned_mixed_other.p99"),
                f"lookups {fmt(med(service, 'pinned_mixed_lookup.rps'))}/s")
        add("pinned: ideal server /other beside the mixed lookups",
            med("ideal", "pinned_mixed_other.rps"), med("ideal", "pinned_mixed_other.p50"),
            med("ideal", "pinned_mixed_other.p99"), "the mixed load's reference")

    header = ["scenario", "req/s", "p50 ms", "p99 ms", "comparison", "ratio", "goal", "met?"]
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
    right = {1, 2, 3, 5}

    def line(cells):
        return " | ".join(c.rjust(w) if i in right else c.ljust(w)
                          for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    print(line(header))
    print("-|-".join("-" * w for w in widths))
    for r in rows:
        print(line(r))
    errors = sorted(f"{service} {key[:-len('.errors')]} (run {run}: {int(value)})"
                    for (service, key), by_run in results.items() if key.endswith(".errors")
                    for run, value in by_run.items() if value)
    if errors:
        print("\nwrk counted socket errors or non-2xx replies in: " + ", ".join(errors))
