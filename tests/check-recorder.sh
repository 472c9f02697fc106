#!/bin/sh
# End-to-end test of the host program (placeholder: skipped until it lands).
exit 77
