# Sandbox step: the operating system's activation-information service, which the system
# helper reads for the installation-identity request (where it lives: section [activation]
# of the settings file).
spawn "$build/sim/sim-activation" --code SANDBOX-ACTIVATION-0001 > "$work/activation.out" 2>&1
for _ in $(seq 100); do grep -q ready "$work/activation.out" 2>/dev/null && break; sleep 0.05; done
echo "activation code:  SANDBOX-ACTIVATION-0001 (served by sim-activation on the system bus)"
