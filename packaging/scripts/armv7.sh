# The armhf build's processor check, pasted at build time into that package's preinst and .rpm %pre
# and into /opt/morva/armv7-check, which the unit runs before the agent. Needs only a POSIX shell
# and awk: on an ARMv6 board the system's own shell and awk (Raspbian's, built for ARMv6) run it,
# where the agent, its dynamic loader and Debian's armhf libraries would stop at their first ARMv7
# instruction with "Illegal instruction".

# morva_older_than_armv7 CPUINFO: true when CPUINFO (/proc/cpuinfo) describes an ARM processor
# older than ARMv7, and then prints one line that says so and why this build cannot run there.
# False for ARMv7 and later, for another processor altogether (an image built on another machine,
# where an emulator runs the install scripts and shows that machine's file) and for a file that
# cannot be read. The kernel names the ARM architecture in two lines, and the model name's "(v6l)"
# is the one to trust: an ARM1176 (Raspberry Pi 1, Zero) shows "CPU architecture: 7", since it
# has the newer identification registers.
morva_older_than_armv7() {
  [ -r "$1" ] || return 1
  awk '
    BEGIN { FS = "[ \t]*:[ \t]*" }
    $1 == "CPU implementer" || $1 == "CPU architecture" { arm = 1 }
    ($1 == "model name" || $1 == "Processor") && model == "" { model = $2 }
    $1 == "CPU architecture" && architecture == "" { architecture = $2 }
    END {
      version = 0
      if (match(model, /\(v[0-9]+/)) version = substr(model, RSTART + 2, RLENGTH - 2) + 0
      else if (architecture ~ /^[0-9]/) version = architecture + 0
      if (!arm || version == 0 || version >= 7) exit 1
      if (model == "") model = "ARMv" architecture
      printf "morva: this processor is ARMv%d (%s); this armhf build of morva needs ARMv7 or later (Debian armhf) and would stop here with \"Illegal instruction\"\n", version, model
    }
  ' "$1"
}
