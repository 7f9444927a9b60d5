# bash completion for lwctl: its verbs, their options, and the NICs of the
# host it would talk to (from lwctl status, when a host answers).
_lwctl_nics()
{
    local s=() i
    for ((i = 1; i < COMP_CWORD; i++)); do
        [ "${COMP_WORDS[i]}" = -s ] && s=(-s "${COMP_WORDS[i + 1]}")
    done
    lwctl "${s[@]}" status 2>/dev/null | awk '$1 == "nic" { print $2 }'
}

_lwctl()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local verbs="advance settle pull plug link speed inject counters console status lacp timeline save spread capture stop"
    local i verb='' at=0
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        -s) i=$((i + 1)) ;;
        -*) ;;
        *)
            verb=${COMP_WORDS[i]}
            at=$i
            break
            ;;
        esac
    done
    if [ "$prev" = -s ] || [ "$prev" = -o ] || [ "$prev" = -w ]; then
        COMPREPLY=($(compgen -f -- "$cur"))
        return 0
    fi
    if [ -z "$verb" ]; then
        COMPREPLY=($(compgen -W "$verbs -s --json -h --help" -- "$cur"))
        return 0
    fi
    local n=$((COMP_CWORD - at))
    case $verb in
    pull | plug | speed | inject | counters | lacp)
        if [ $n -eq 1 ]; then
            COMPREPLY=($(compgen -W "$(_lwctl_nics)" -- "$cur"))
        elif [ "$verb" = counters ] || [ "$verb" = lacp ]; then
            COMPREPLY=($(compgen -W "--json" -- "$cur"))
        fi
        ;;
    link)
        if [ $n -eq 1 ]; then
            COMPREPLY=($(compgen -W "$(_lwctl_nics)" -- "$cur"))
        elif [ $n -eq 2 ]; then
            COMPREPLY=($(compgen -W "up down" -- "$cur"))
        fi
        ;;
    console) COMPREPLY=($(compgen -W "-m -t -f --json" -- "$cur")) ;;
    status) COMPREPLY=($(compgen -W "--json" -- "$cur")) ;;
    timeline) COMPREPLY=($(compgen -W "-o $(_lwctl_nics)" -- "$cur")) ;;
    save) COMPREPLY=($(compgen -f -- "$cur")) ;;
    spread) COMPREPLY=($(compgen -W "-i --json" -- "$cur")) ;;
    capture)
        if [ $n -eq 1 ]; then
            COMPREPLY=($(compgen -W "$(_lwctl_nics)" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "-w -c" -- "$cur"))
        fi
        ;;
    esac
    return 0
}
complete -F _lwctl lwctl
