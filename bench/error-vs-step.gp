# gnuplot -e "data='error-vs-step.dat'; out='error-vs-step.png'" error-vs-step.gp
set terminal pngcairo size 1400,1000 font ",11"
set output out
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set xrange [1e-14:1e-1]
set grid
set key top right font ",9" opaque
set xlabel "step h"
set ylabel "absolute error"
array titles[4] = ["sin at x = 1", "exp at x = 10", "sqrt at x = 0.01", "x^3 - 2x at x = 10^4"]
set multiplot layout 2,2 title "kvt deriv: actual error (solid) and reported error (dashed) against the step"
do for [i=0:3] {
  set title titles[i + 1]
  plot data index i using 1:2 with lines lw 2 lc rgb "#1f77b4" title "central, actual", \
       ''   index i using 1:3 with lines lw 2 dt 2 lc rgb "#1f77b4" title "central, reported", \
       ''   index i using 1:4 with lines lw 2 lc rgb "#d62728" title "forward, actual", \
       ''   index i using 1:5 with lines lw 2 dt 2 lc rgb "#d62728" title "forward, reported", \
       ''   index i using 1:6 with lines lw 1 lc rgb "#2ca02c" title "backward, actual", \
       ''   index i using 1:7 with lines lw 1 dt 2 lc rgb "#2ca02c" title "backward, reported"
}
unset multiplot
