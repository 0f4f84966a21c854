# Shared by the install tests (sourced, with $src the source directory): the check of a
# built demo, and the README's link line.

# check_demo <romsmith binary> <c_api_demo binary> <work dir>: the example's own test
# (listing, reads in pieces, an empty and a missing file) on what was built.
check_demo() {
  sh "$src/examples/c_api_demo_test.sh" "$1" "$2" "$3" > /dev/null
}

# build_with_readme_line <source dir> <output> [extra flags]: runs the README's link
# line, word for word, from the source directory with $PREFIX set by the caller.
build_with_readme_line() {
  line=$(grep '^    cc -I"\$PREFIX/include"' "$1/README.md" | head -n 1 | sed 's/^    //')
  [ -n "$line" ] || { echo "no link line in README.md"; return 1; }
  (cd "$1" && eval "$line -o '$2' $3")
}
