# Peers for lvq1 and olvq1: class::lvq1 and class::olvq1 (R's recommended
# package "class") from a cbtrain codebook, STEPS training steps, alpha 0.05
# and 0.3 as the library's defaults. Prints the seconds of each (loading not
# included).
#   Rscript bench/rules_peer.R DATAFILE CODEFILE STEPS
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
steps <- as.integer(args[3])
t1 <- system.time(lvq1(data$x, data$cl, code, niter = steps, alpha = 0.05))
t2 <- system.time(olvq1(data$x, data$cl, code, niter = steps, alpha = 0.3))
cat(sprintf("lvq1 %.3f\nolvq1 %.3f\n", t1[["elapsed"]], t2[["elapsed"]]))
