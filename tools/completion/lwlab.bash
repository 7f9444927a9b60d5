# bash completion for lwlab: its verbs, --json, and lab files.
_lwlab()
{
    local cur=${COMP_WORDS[COMP_CWORD]} i verb=''
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        up | down | status) verb=${COMP_WORDS[i]} ;;
        esac
    done
    if [ -z "$verb" ]; then
        COMPREPLY=($(compgen -W "up down status --json -h --help" -- "$cur"))
    else
        COMPREPLY=($(compgen -f -X '!*.y*ml' -- "$cur") $(compgen -d -- "$cur"))
    fi
    return 0
}
complete -F _lwlab lwlab
