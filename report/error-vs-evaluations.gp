# SPDX-License-Identifier: MIT
# gnuplot -e "data='error-vs-evaluations.dat'; out='error-vs-evaluations.png'" error-vs-evaluations.gp
# Blocks of the data: 0 the adaptive method, central, over max_evaluations;
# 1 the same, forward; 2 single points (adaptive defaults, rel_tol 1e-6, kvt's
# fixed rules at their default steps, Boost orders 2 to 8, the textbook rule).
set terminal pngcairo size 1400,640 font ",11"
set output out
set logscale y
set format y "10^{%L}"
set xrange [0:18]
set yrange [1e-16:1e6]
set grid
set key top right font ",9" opaque
set xlabel "evaluations per call (mean over the battery)"
set multiplot layout 1,2 title "Accuracy against evaluations, first derivative, the battery of docs/accuracy.md (one call per case)"
do for [col=2:3] {
  set title (col == 2 ? "median relative error" : "95th percentile of the relative error")
  set ylabel (col == 2 ? "median relative error" : "95th percentile")
  plot data index 0 using 1:col with linespoints lw 2 pt 7 ps 0.8 lc rgb "#1f77b4" title "kvt adaptive, central, max\\_evaluations 3 ... 41", \
       ''   index 1 using 1:col with linespoints lw 2 pt 5 ps 0.8 lc rgb "#d62728" title "kvt adaptive, forward, max\\_evaluations 3 ... 21", \
       ''   index 2 every ::0::1 using 1:col with points pt 9 ps 2 lc rgb "#1f77b4" title "kvt adaptive: defaults, rel\\_tol 1e-6", \
       ''   index 2 every ::2::3 using 1:col with points pt 13 ps 2 lc rgb "#2ca02c" title "kvt fixed central, forward (default step)", \
       ''   index 2 every ::4::7 using 1:col with linespoints lw 1 dt 2 pt 11 ps 1.6 lc rgb "#9467bd" title "Boost.Math orders 2, 4, 6, 8", \
       ''   index 2 every ::8::8 using 1:col with points pt 3 ps 1.6 lc rgb "#7f7f7f" title "3-point central, textbook step"
}
unset multiplot
