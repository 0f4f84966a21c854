#!/bin/sh
# Demo placeholder; grows with the image builder.
echo "romsmith demo: $1"
"$1" help
