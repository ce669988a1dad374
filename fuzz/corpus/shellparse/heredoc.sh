cat <<EOF
$(date) ${x:-y}
EOF
[[ x =~ ^(a|b)$ ]] && echo "${ echo hi;}"
