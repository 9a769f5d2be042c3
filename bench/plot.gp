# Commands per second and client CPU per command against host threads: the plug-in against the
# plain TLS client and the lean protected client. scripts/bench.sh passes `data` and `output`.
set terminal pngcairo size 1100,460 font "DejaVu Sans,10"
set output output
set multiplot layout 1,2 title "get\\_mechanism\\_info through the plug-in and the two references"
set logscale x 2
set xtics (1, 4, 16, 32)
set xlabel "host threads (one connection each)"
set grid
set key top left
set yrange [0:*]
set ylabel "commands/s"
set title "throughput"
plot data using 1:2 with linespoints lw 2 pt 7 title "plug-in", \
     data using 1:3 with linespoints lw 2 pt 5 title "plain TLS", \
     data using 1:4 with linespoints lw 2 pt 9 title "lean protected"
set ylabel "client CPU µs per command"
set title "client CPU per command"
set key bottom right
plot data using 1:5 with linespoints lw 2 pt 7 title "plug-in", \
     data using 1:6 with linespoints lw 2 pt 5 title "plain TLS", \
     data using 1:7 with linespoints lw 2 pt 9 title "lean protected"
unset multiplot
