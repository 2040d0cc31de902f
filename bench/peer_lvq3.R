# Peer for windowed LVQ: class::lvq3 (R's recommended package "class") from a
# cbtrain codebook, STEPS training steps, the same alpha, window and epsilon as
# cbtrain's defaults. Prints the seconds of lvq3 alone (loading not included).
#   Rscript bench/peer_lvq3.R DATAFILE CODEFILE STEPS
suppressMessages(library(class))
args <- commandArgs(trailingOnly = TRUE)
read_set <- function(path) {
  m <- as.matrix(read.table(path, skip = 1))
  d <- ncol(m) - 1
  list(x = m[, 1:d, drop = FALSE], cl = factor(m[, d + 1]))
}
data <- read_set(args[1])
code <- read_set(args[2])
levels <- union(levels(code$cl), levels(data$cl))
code$cl <- factor(code$cl, levels = levels)
data$cl <- factor(data$cl, levels = levels)
t <- system.time(lvq3(data$x, data$cl, code, niter = as.integer(args[3]),
                      alpha = 0.05, win = 0.4, epsilon = 0.1))
cat(sprintf("%.3f\n", t[["elapsed"]]))
