git status && ls | grep x; for f in *.go; do cat "$f"; done
