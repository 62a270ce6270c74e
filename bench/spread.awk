# Summaries of repeated measurements: reads "<key> <value>" lines and prints,
# per key in the order keys first appear, "<key> <n> <median> <q1> <q3> <min>
# <max>".  Quartiles interpolate linearly between the sorted values, so with
# few values the middle half (q1-q3) is still defined.
function quantile(v, n, p,   pos, lo) {
  pos = 1 + (n - 1) * p
  lo = int(pos)
  return lo >= n ? v[n] : v[lo] + (pos - lo) * (v[lo + 1] - v[lo])
}

{
  if (!($1 in count)) order[++keys] = $1
  values[$1, ++count[$1]] = $2 + 0
}

END {
  for (k = 1; k <= keys; ++k) {
    key = order[k]
    n = count[key]
    for (i = 1; i <= n; ++i) v[i] = values[key, i]
    for (i = 2; i <= n; ++i) {  # insertion sort: a few dozen values a key
      x = v[i]
      for (j = i - 1; j >= 1 && v[j] > x; --j) v[j + 1] = v[j]
      v[j + 1] = x
    }
    printf "%s %d %.6g %.6g %.6g %.6g %.6g\n", key, n, quantile(v, n, 0.5),
           quantile(v, n, 0.25), quantile(v, n, 0.75), v[1], v[n]
  }
}
