#!/bin/sh
# Whole-process comparisons of the remote tree load and of small uploads over TLS, each side
# against its peer in alternating pairs (see bench/tree/README.md and this folder's README):
#   - the tree of 5,000 entries in 500 folders on the scripted server (pyftpdlib, MLSD) and on
#     vsftpd (no MLSD, LIST): larkspan_ftp tree against lftp find, with the commands each side
#     sends;
#   - 1,000 files of 4 KiB over TLS to the scripted server and to vsftpd: larkspan_ftp upload
#     against lftp mput.
# vsftpd needs root. Usage: bench/ftp/tree_and_tls_uploads.sh [build folder] [pairs]
set -eu
build=${1:-build}
pairs=${2:-7}
cmake --build "$build" -j2 --target bench_tree_load bench_ftps_upload larkspan_ftp
echo "== tree: larkspan_ftp tree vs lftp find ($(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg))"
"$build/bench/tree/bench_tree_load" --server both --pairs "$pairs" --warmup 1
echo "== TLS uploads: larkspan_ftp upload vs lftp mput ($(date -u +%FT%TZ), load $(cut -d' ' -f1-3 /proc/loadavg))"
"$build/bench/ftp/bench_ftps_upload" --server both --big-mib 1 --small-count 1000 \
    --curl-small-pairs 0 --pairs "$pairs" --warmup 1
echo "== done (load $(cut -d' ' -f1-3 /proc/loadavg))"
