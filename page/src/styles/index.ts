import './main.css'

export * from './icons'
