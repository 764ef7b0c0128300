# bash completion for alert-monitor                                -*- shell-script -*-

_alert_monitor()
{
    local cur prev words cword
    if declare -F _init_completion >/dev/null 2>&1; then
        _init_completion -s || return
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        prev=${COMP_WORDS[COMP_CWORD-1]}
    fi

    case $prev in
        -h | --help | -V | --version)
            return
            ;;
        -c | --config)
            if declare -F _filedir >/dev/null 2>&1; then
                _filedir toml
            else
                COMPREPLY=($(compgen -f -- "$cur"))
            fi
            return
            ;;
        --protocol)
            COMPREPLY=($(compgen -W 'ws quic' -- "$cur"))
            return
            ;;
        -t | --tier)
            COMPREPLY=($(compgen -W 'A B C' -- "$cur"))
            return
            ;;
        --rabbitmq-url)
            COMPREPLY=($(compgen -W 'amqp:// amqps://' -- "$cur"))
            compopt -o nospace 2>/dev/null
            return
            ;;
        --websocket-url)
            COMPREPLY=($(compgen -W 'ws:// wss://' -- "$cur"))
            compopt -o nospace 2>/dev/null
            return
            ;;
        --quic-url)
            COMPREPLY=($(compgen -W 'quic://' -- "$cur"))
            compopt -o nospace 2>/dev/null
            return
            ;;
        --record)
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --api-key | -n | --lines)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-c --config --rabbitmq-url --websocket-url --api-key
            --protocol --quic-url -t --tier -n --lines --standard -i --interactive --record -h --help
            -V --version' \
            -- "$cur"))
    fi
} &&
    complete -F _alert_monitor alert-monitor

# ex: filetype=sh
