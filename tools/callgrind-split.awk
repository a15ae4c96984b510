# Splits a callgrind profile (one event, Ir) into the program's own code, the
# host stand-ins of the platform's libraries, and the rest (start-up and
# exit in the loader and the C library). A function of the program or of a
# stand-in is charged its own instructions and those of the system functions
# it calls (malloc, memcpy, write...): what the device would run on its own
# libraries is kept apart from what the stand-ins cost here.
#   awk -v own=PROGRAM -v top=N -f tools/callgrind-split.awk callgrind.out
# Prints "total N", "half NAME N" for each half (own, stand-ins, program: the
# two together, rest), then "entry HALF N FUNCTION" for the N costliest
# functions of the own code and of the stand-ins.

# The half that object `path` belongs to.
function half_of(path, base) {
    base = path
    sub(/.*\//, "", base)
    if (base == own) return "own"
    if (base ~ /^lib(binder|utils|log)\.so/) return "stand-ins"
    return "system"
}

# The name of a compressed "(id) name" or "(id)" reference, kept in names[].
function resolve(text, names, id) {
    id = text
    sub(/\).*/, ")", id)
    if (length(text) > length(id) + 1) names[id] = substr(text, length(id) + 2)
    return id
}

BEGIN { if (top == "") top = 8 }
/^ob=/ { ob = resolve(substr($0, 4), objects); next }
/^fn=/ {
    fn = resolve(substr($0, 4), functions)
    if (!(fn in home)) home[fn] = ob
    caller = ob SUBSEP fn
    owner[caller] = ob
    callee_ob = ""
    next
}
/^cob=/ { callee_ob = resolve(substr($0, 5), objects); next }
/^cfn=/ { callee = resolve(substr($0, 5), functions); next }
/^calls=/ { in_call = 1; next }
/^totals:/ { total = $2; next }
/^([0-9]|\+|-|\*)/ {
    if (in_call) {
        # The next line's cost is the call's, the callee's work included.
        edges++
        edge_caller[edges] = caller
        edge_callee[edges] = callee
        edge_ob[edges] = callee_ob
        edge_cost[edges] = $2
        in_call = 0
        callee_ob = ""
    } else {
        self[caller] += $2
    }
}

END {
    for (f in self) charged[f] += self[f]
    for (e = 1; e <= edges; e++) {
        target = edge_ob[e] != "" ? edge_ob[e] : home[edge_callee[e]]
        # The C library's entry calls main back: its cost is the program's
        # whole run, charged to no caller.
        if (functions[edge_callee[e]] ~ /^__libc_start/) continue
        if (half_of(objects[target]) == "system") charged[edge_caller[e]] += edge_cost[e]
    }
    printf "total %.0f\n", total
    for (f in charged) {
        h = half_of(objects[owner[f]])
        split(f, parts, SUBSEP)
        # Where the C library enters main: the start-up's, whatever object
        # it is drawn in.
        if (h == "system" || functions[parts[2]] == "(below main)") continue
        sum[h] += charged[f]
        line[h, ++count[h]] = sprintf("%.0f\t%s", charged[f], functions[parts[2]])
    }
    printf "half own %.0f\nhalf stand-ins %.0f\nhalf program %.0f\nhalf rest %.0f\n", sum["own"],
        sum["stand-ins"], sum["own"] + sum["stand-ins"], total - sum["own"] - sum["stand-ins"]
    for (h in count) {
        # A selection of the costliest `top`, in order; the lists are short.
        for (k = 1; k <= top && k <= count[h]; k++) {
            best = 0
            for (i = 1; i <= count[h]; i++) {
                if (taken[h, i]) continue
                split(line[h, i], v, "\t")
                if (best == 0 || v[1] + 0 > best_cost) { best = i; best_cost = v[1] + 0 }
            }
            taken[h, best] = 1
            split(line[h, best], v, "\t")
            printf "entry %s %.0f %s\n", h, v[1], v[2]
        }
    }
}
