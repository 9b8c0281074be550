"""The parts of bench/report: the inputs it makes, the peers it runs, how it times
them, the targets it checks, the tables, the plot and bench/RESULTS.md."""
