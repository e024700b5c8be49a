# SPDX-License-Identifier: MIT
# gnuplot -e "data='error-vs-step.dat'; steps='error-vs-step.steps.gp'; out='error-vs-step.png'" error-vs-step.gp
# Columns of the data (see report/accuracy.cpp): h, then actual and reported
# error for central, forward, backward (refined results), the central and
# forward first pass alone (actual), and 1 where a result is not finite.
load steps
set terminal pngcairo size 1500,1400 font ",11"
set output out
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set xrange [1e-14:1e-1]
set yrange [1e-18:1e12]
set grid
set key bottom left font ",8" opaque
set xlabel "step h"
set ylabel "absolute error"
array titles[6] = ["sin at x = 1", "exp at x = 10", "sqrt at x = 0.01", "x^3 - 2x at x = 10^4", \
                   "a pole 10^{-3} away: 1/(t - 0.999x) at x = 1", "a kink: |x| at x = 10^{-3}"]
set multiplot layout 3,2 title "kvt's fixed rules: actual (solid) and reported (dashed) error against the step; dotted: the first pass alone; vertical lines: the default steps; crosses on top: non-finite results"
do for [i=0:5] {
  set title titles[i + 1]
  unset arrow
  set arrow 1 from dstep_c[i + 1], graph 0 to dstep_c[i + 1], graph 1 nohead lc rgb "#1f77b4" dt 3
  set arrow 2 from dstep_f[i + 1], graph 0 to dstep_f[i + 1], graph 1 nohead lc rgb "#d62728" dt 3
  plot data index i using 1:2 with lines lw 2 lc rgb "#1f77b4" title "central", \
       ''   index i using 1:3 with lines lw 1.5 dt 2 lc rgb "#1f77b4" title "central, reported", \
       ''   index i using 1:8 with lines lw 1 dt 3 lc rgb "#17becf" title "central, first pass alone", \
       ''   index i using 1:4 with lines lw 2 lc rgb "#d62728" title "forward", \
       ''   index i using 1:5 with lines lw 1.5 dt 2 lc rgb "#d62728" title "forward, reported", \
       ''   index i using 1:9 with lines lw 1 dt 3 lc rgb "#ff9896" title "forward, first pass alone", \
       ''   index i using 1:6 with lines lw 1 lc rgb "#2ca02c" title "backward", \
       ''   index i using 1:7 with lines lw 1 dt 4 lc rgb "#2ca02c" title "backward, reported", \
       ''   index i using 1:($10 * 1e11) with points pt 2 ps 0.6 lc rgb "#1f77b4" notitle, \
       ''   index i using 1:($11 * 3e10) with points pt 2 ps 0.6 lc rgb "#d62728" notitle, \
       ''   index i using 1:($12 * 1e10) with points pt 2 ps 0.6 lc rgb "#2ca02c" notitle
}
unset multiplot
